// Requests that negotiate and describe the session, open its database, steer and test its
// transaction and end it. Each writes a fixed token list.
#pragma once

#include "impl/message/message.hpp"

namespace nivradb {

// SQ_PROTOCOLS with the client's feature bytes; the reply's SQ_PROTOCOLS gives the agreed ones.
class ProtocolMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

class InfoMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

// SQ_DBOPEN with the connection's database name in its client locale.
class OpenDBMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

class BeginMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

class CommitMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

class RollbackMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

// Asks the transaction state; a completed exchange without a server error is the answer.
class PingMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

// Asks the transaction state; the reply's state lands in `data`.
class TxStateMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

// SQ_EXIT alone; the server's SQ_EXIT ends the reply and the session.
class CloseConnectionMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
    bool ends_session() const override { return true; }
};

// A bare SQ_EOT: the answer to the server's client-file open and close requests.
class EotMessage final : public Message {
public:
    void build_packet_data(SendBuffer& buf) override;
};

}  // namespace nivradb
