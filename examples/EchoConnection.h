#pragma once
// One echoed connection on the base library: bytes come in through socket requests whose completions
// run on the connection's own task, and go back out through a send of the same blocks. While one buffer
// is being sent the next is received, and receiving pauses while a send is still busy, so a slow reader
// holds back its own writer instead of making the server queue without limit.
#include <atomic>
#include <utility>

#include "NW/NWBuffer.h"
#include "NW/NWResult.h"
#include "NW/NWSocket.h"
#include "NW/NWTask.h"

namespace echo {

class EchoConnection {
public:
    static std::atomic<int>& Live()
    {
        static std::atomic<int> s_live{0};
        return s_live;
    }

    // Takes a reference to the socket; runs on a new task of the manager. False when no task can be had.
    static bool Start(NW::NWSocket* socket, NW::NWTaskMgr* manager)
    {
        auto* c = new EchoConnection;
        if (c->m_task->Create(manager, 0) != 0) {
            delete c->m_task;
            c->m_task = nullptr;
            delete c;
            return false;
        }
        socket->Attach(&c->m_socket);
        ++Live();
        c->m_recvPending = true;
        if (c->m_socket->RecvBuffer(c->m_in, 1, c->m_task, &c->m_recvEvent) != 0) {
            c->m_recvPending = false;
            c->Finish();
        }
        return true;
    }

private:
    EchoConnection()
        : m_task(new NW::NWTask),
          m_socket(nullptr),
          m_in(&m_a),
          m_out(&m_b),
          m_recvEvent(nullptr, NW::NW_SOCKEVENT_RECV, &EchoConnection::OnRecv, this),
          m_sendEvent(nullptr, NW::NW_SOCKEVENT_SEND, &EchoConnection::OnSend, this)
    {
        m_recvEvent.attributes |= NW::NWTaskEvent::kEmbedded;
        m_sendEvent.attributes |= NW::NWTaskEvent::kEmbedded;
    }

    static void OnRecv(NW::NWTask*, NW::NWTaskEvent* event)
    {
        auto* c = static_cast<EchoConnection*>(event->argument);
        c->m_recvPending = false;
        if (c->m_recvEvent.result != 0 || c->m_closing) {
            c->Close();
            return;
        }
        if (!c->m_sendPending)
            c->Pump();
    }

    static void OnSend(NW::NWTask*, NW::NWTaskEvent* event)
    {
        auto* c = static_cast<EchoConnection*>(event->argument);
        c->m_sendPending = false;
        c->m_out->Reset(2);
        if (c->m_sendEvent.result != 0 || c->m_closing) {
            c->Close();
            return;
        }
        // A receive that finished while we were sending waits for us.
        if (!c->m_recvPending)
            c->Pump();
    }

    // The received buffer goes out; the other one takes the next bytes.
    void Pump()
    {
        std::swap(m_in, m_out);
        m_sendPending = true;
        if (m_socket->Send(m_out, m_task, nullptr, nullptr, &m_sendEvent) != 0) {
            m_sendPending = false;
            Close();
            return;
        }
        m_recvPending = true;
        if (m_socket->RecvBuffer(m_in, 1, m_task, &m_recvEvent) != 0) {
            m_recvPending = false;
            Close();
        }
    }

    void Close()
    {
        if (!m_closing) {
            m_closing = true;
            m_socket->Cancel(m_task, NW::NW_SOCK_CANCEL_ALL);
        }
        if (!m_recvPending && !m_sendPending)
            Finish();
    }

    // Both requests are back: nothing refers to this object any more.
    void Finish()
    {
        NW::NWSocket::Detach(&m_socket);
        NW::NWTask::Detach(&m_task);
        --Live();
        delete this;
    }

    NW::NWTask* m_task;
    NW::NWSocket* m_socket;
    NW::NWBuffer m_a, m_b;
    NW::NWBuffer* m_in;
    NW::NWBuffer* m_out;
    NW::NWSockEvent m_recvEvent;
    NW::NWSockEvent m_sendEvent;
    bool m_recvPending = false;
    bool m_sendPending = false;
    bool m_closing = false;
};

}  // namespace echo
