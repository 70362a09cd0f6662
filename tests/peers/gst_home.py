"""GStreamer keeps its plugin registry in ~/.cache, and GIO's proxy look-up (any client socket) its
settings cache in ~/.cache/dconf: a test peer keeps both out of the user's home. The registry goes to
one file that every start reuses (built once, the first start takes a second or two). Imported before
gi."""
import os, tempfile

os.environ.setdefault('GST_REGISTRY', os.path.join(tempfile.gettempdir(), f'qvx-gst-registry-{os.getuid()}.bin'))
os.environ.setdefault('GSETTINGS_BACKEND', 'memory')
