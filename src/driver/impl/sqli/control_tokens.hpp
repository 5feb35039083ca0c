// Tokens that end requests and replies, negotiate features, send the client's environment,
// open the database, control transactions and ask the transaction state.
#pragma once

#include <array>

#include "impl/sqli/statement.hpp"

namespace nivradb {

class SQ_EOT : public CodeOnlyToken<MsgType::eot> {};
class SQ_COMMIT : public CodeOnlyToken<MsgType::commit> {};
class SQ_BEGIN : public CodeOnlyToken<MsgType::begin> {};
class SQ_EXIT : public CodeOnlyToken<MsgType::exit> {};

class SQ_ROLLBACK : public Sqli {
public:
    SQ_ROLLBACK() : Sqli(MsgType::rollback) {}
    void pack() override;

    std::uint16_t reserved = 0;
};

class SQ_DBOPEN : public Sqli {
public:
    // The longest database name, in bytes: its u16 length prefix.
    static constexpr std::size_t kLongestName = 65535;

    explicit SQ_DBOPEN(nb::object database = nb::none())
        : Sqli(MsgType::dbopen), dbname(std::move(database)) {}
    void pack() override;

    nb::object dbname;  // bytes or None
    std::uint16_t reserved = 0;
};

// The transaction-state question (code alone) and its answer.
class SQ_TXSTATE : public Sqli {
public:
    // The only state that means a transaction is open.
    static constexpr std::int16_t kInProgress = 1;

    SQ_TXSTATE() : Sqli(MsgType::txstate) {}
    void unpack() override;
    nb::str text(nb::handle self) const override;

    std::int16_t tx_state = -1;
};

// The client's information and environment, sent once after the feature negotiation.
class SQ_INFO : public Sqli {
public:
    struct EnvEntry {
        std::string_view key, value;
    };
    static constexpr std::array<EnvEntry, 2> kEnv = {{{"DBTEMP", "/tmp"}, {"SUBQCACHESZ", "10"}}};

    SQ_INFO() : Sqli(MsgType::info) {}
    void pack() override;

    std::uint16_t info_word_1 = 6;
    std::uint16_t info_word_2 = 38;
    std::uint16_t info_word_3 = 12;
    std::uint16_t info_word_4 = 4;
};

// The protocol feature bytes, sent by the client and answered by the server.
class SQ_PROTOCOLS : public Sqli {
public:
    explicit SQ_PROTOCOLS(nb::object features = nb::none())
        : Sqli(MsgType::protocols), protocols(std::move(features)) {}
    void pack() override;
    void unpack() override;
    nb::str text(nb::handle self) const override;
    // Length of the feature bytes; TypeError while there are none.
    std::size_t msg_length() const;

    nb::object protocols;  // bytes or None
};

}  // namespace nivradb
