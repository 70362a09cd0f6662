#pragma once
// The application of the example RTMP server: accepts every client of the applications it serves and
// answers what it asks for as an application would, the connection's own commands with the built-in
// answers and publish and play accepted by handing them back to the connection. `live` plays what is
// published there; `vod` plays files only and takes no publisher; any other application is refused at
// connect. Prints one line per connect, publish, play and close (unless quiet). Tests host it in-process.
#include <atomic>
#include <cstdio>
#include <string>

#include "NW/NWLogger.h"
#include "NW/NWResult.h"
#include "rtmp/Command.h"
#include "rtmp/RTMPUrl.h"
#include "conn/NetConn.h"
#include "conn/NetStream.h"
#include "conn/RTMPServer.h"

namespace example {

inline std::string StreamName(RTMP::MCommand& command) {
    if (AMF::AMFString* name = AMF::AsString(command.RefArgument3()))
        return name->c_str();
    return "";
}

// Names come from clients: printed cut to a length a terminal can show, their control characters
// escaped so that no name can forge a line or colour one.
inline std::string Printable(const std::string& name) {
    constexpr size_t kMaxShown = 200;
    if (name.size() <= kMaxShown)
        return NW::NWEscapeControls(name);
    size_t cut = kMaxShown;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;  // not inside a UTF-8 character
    return NW::NWEscapeControls(name.substr(0, cut)) + "... (" + std::to_string(name.size()) + " bytes)";
}

// Why a connection closed, in words; the code and the place stay in the log.
inline std::string CloseReason(uint32_t reason) {
    switch (reason) {
    case NW::NW_R_SUCCESS: return "closed by the server";
    case NW::NW_R_EOF: return "closed by the client";
    case NW::NW_R_QUEUEFULL: return "does not keep up with the stream";
    default: return NW::NWResultText(reason);
    }
}

// What an application of the example serves.
enum class Serves { kNothing, kLive, kFiles };

inline Serves ServesOf(const char* app) {
    std::string name = app ? app : "";
    if (!name.empty() && name.back() == '/')
        name.pop_back();
    if (name == "live")
        return Serves::kLive;
    if (name == "vod")
        return Serves::kFiles;
    return Serves::kNothing;
}

inline bool& Quiet() {
    static bool quiet = false;
    return quiet;
}

inline void Say(const char* what, RTMP::NetConnCore* conn, const std::string& detail) {
    if (Quiet())
        return;
    // Escaped once more: whatever part of the line came from a client, it stays one line.
    std::printf("%-8s %s %s\n", what, static_cast<RTMP::NetConn*>(conn)->GetClientId(),
                NW::NWEscapeControls(detail).c_str());
    std::fflush(stdout);
}

// Answers what a client asks for as an application would: the built-in answers for the connection's
// commands; publish and play are accepted by handing them back to the connection.
class Application : public RTMP::NetConnHandler {
public:

    void OnCommand(RTMP::MCommand* command, RTMP::NetConnCore* core) override {
        auto* conn = static_cast<RTMP::NetConn*>(core);
        const char* app = conn->GetUrl().GetApp() ? conn->GetUrl().GetApp() : "";
        switch (command->GetCommandId()) {
        case RTMP::CMD_CONNECT:
            Say("connect", conn, Printable(app));
            if (ServesOf(app) == Serves::kNothing) {
                // The connection closes once the refusal is written.
                Say("refused", conn, Printable(app) + " is not served here (live and vod are)");
                auto* reply = new RTMP::MRConnect(RTMP::MRConnect::KIND_REJECTED, command->m_chunkStreamId,
                                                  double(conn->GetUrl().GetObjectEncoding()));
                reply->SetInfoString("description", "No such application here: live and vod are served.");
                conn->PostCommand(reply, false);
                break;
            }
            conn->HandleCommand(command);
            break;
        case RTMP::CMD_PUBLISH:
        case RTMP::CMD_PLAY: {
            const bool publish = command->GetCommandId() == RTMP::CMD_PUBLISH;
            const Serves serves = ServesOf(app);
            // Query values are tokens as often as not: shown as "***", as the log shows them.
            const std::string asked = std::string(app) + "/" + StreamName(*command);
            Say(publish ? "publish" : "play", conn, Printable(RTMP::RTMPUrl::ShownName(asked.c_str())));
            RTMP::NetStream* stream = conn->GetStream(command->m_streamId);
            if (publish && serves == Serves::kFiles && stream) {
                Say("refused", conn, Printable(app) + " plays files only");
                stream->SendStatus("error", "NetStream.Publish.BadName",
                                   "vod plays files only: nothing can be published there.");
                break;
            }
            if (!publish && stream) {
                stream->HandleCommand(command, serves == Serves::kLive ? RTMP::NetStream::PLAY_LIVE
                                                                       : RTMP::NetStream::PLAY_FILE);
                break;
            }
            // Accepted: handed back to the connection to be carried out with its replies (or refused,
            // when the stream is gone).
            conn->PostCommand(command, true);
            return;
        }
        case RTMP::CMD_SEEK:
        case RTMP::CMD_PAUSE:
        case RTMP::CMD_PAUSE_RAW:
        case RTMP::CMD_CLOSE_STREAM:
        case RTMP::CMD_RECEIVE_AUDIO:
        case RTMP::CMD_RECEIVE_VIDEO:
            if (command->GetCommandId() == RTMP::CMD_CLOSE_STREAM)
                Say("close", conn, "stream " + std::to_string(command->m_streamId));
            if (RTMP::NetStream* stream = conn->GetStream(command->m_streamId))
                stream->HandleCommand(command);
            break;
        default:
            // createStream, deleteStream, releaseStream, FCPublish, FCUnpublish, getStreamLength, close.
            conn->HandleCommand(command);
            break;
        }
        delete command;
    }
    void OnRequestDone(RTMP::NetConnRequest* request, RTMP::NetConnCore* conn) override {
        if (request->m_word != 0)
            Say("failed", conn, Printable(request->m_name) + ": " + NW::NWResultText(request->m_word));
        delete request;
    }
    void OnClose(uint32_t reason, uint32_t line, uint32_t value, uint32_t userCode, RTMP::NetConnCore* conn) override {
        if (value == 0)
            Say("close", conn, CloseReason(reason));
    }
};

class Front : public RTMP::RTMPServerHandler {
public:
    Application& GetApplication() { return m_application; }
    void OnNewClient(RTMP::NetConn* conn, uint32_t status, const NW::NWSockAddr& local,
                     const NW::NWSockAddr& peer) override {
        conn->SetHandler(&m_application);
        conn->PostStart();
        conn->PostAccept(true);
    }

private:
    Application m_application;
};

}  // namespace example
