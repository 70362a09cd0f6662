#!/usr/bin/python3
"""A GStreamer RTMP player for tests: rtmp2src takes rtmp://... into a fakesink as fast as it comes, until
the player is stopped (SIGTERM). It prints what ended the play and exits 1 when the stream ends or fails.

usage: gst_play.py URL     plays
       gst_play.py --check  prints "ok" when rtmp2src is there
"""
import signal, sys
import gst_home  # noqa: F401  (before gi)
import gi
gi.require_version('Gst', '1.0')
from gi.repository import Gst, GLib
Gst.init(None)

if sys.argv[1:] == ['--check']:
    print('ok' if Gst.ElementFactory.find('rtmp2src') else 'no rtmp2src')
    sys.exit(0)

pipeline = Gst.parse_launch(f'rtmp2src location={sys.argv[1]} ! fakesink sync=false')
loop = GLib.MainLoop()
status = 0


def on_message(bus, message):
    global status
    if message.type == Gst.MessageType.ERROR:
        error, _ = message.parse_error()
        print('error:', error.message, flush=True)
        status = 1
        loop.quit()
    elif message.type == Gst.MessageType.EOS:
        print('end of stream', flush=True)
        status = 1
        loop.quit()


bus = pipeline.get_bus()
bus.add_signal_watch()
bus.connect('message', on_message)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
pipeline.set_state(Gst.State.PLAYING)
loop.run()
pipeline.set_state(Gst.State.NULL)
sys.exit(status)
