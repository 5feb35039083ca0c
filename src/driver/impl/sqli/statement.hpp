// Tokens that prepare a statement, name it, describe, execute, open a cursor, fetch,
// close and release. The client only writes them.
#pragma once

#include "impl/sqli/sqli.hpp"

namespace nivradb {

// A command text (no request sends it).
class SQ_COMMAND : public Sqli {
public:
    explicit SQ_COMMAND(nb::object command_text = nb::none())
        : Sqli(MsgType::command), command(std::move(command_text)) {}
    void pack() override;

    nb::object command;  // bytes or None
    std::uint16_t reserved = 0;
};

// The statement to prepare and its number of parameters.
class SQ_PREPARE : public Sqli {
public:
    explicit SQ_PREPARE(nb::object statement_text = nb::none())
        : Sqli(MsgType::prepare), statement(std::move(statement_text)) {}
    void pack() override;
    nb::str text(nb::handle self) const override;

    std::uint16_t inputs_count = 0;
    nb::object statement;  // bytes or None, encoded with the connection's locale
};

// The name of the cursor that the following SQ_OPEN opens.
class SQ_CURNAME : public Sqli {
public:
    explicit SQ_CURNAME(nb::object cursor_name = nb::none())
        : Sqli(MsgType::curname), name(std::move(cursor_name)) {}
    void pack() override;
    nb::str text(nb::handle self) const override;

    nb::object name;  // bytes or None
};

// The statement id that the following tokens of the list refer to.
class SQ_ID : public Sqli {
public:
    explicit SQ_ID(std::uint16_t statement_id = 0) : Sqli(MsgType::id), stmt_id(statement_id) {}
    void pack() override;
    nb::str text(nb::handle self) const override;

    std::uint16_t stmt_id;
};

// Fetches the next rows of the open cursor.
class SQ_NFETCH : public Sqli {
public:
    SQ_NFETCH(std::uint32_t buffer_size = 0, std::uint16_t array_size = 0)
        : Sqli(MsgType::nfetch), tuple_buffer_size(buffer_size), fetch_array_size(array_size) {}
    void pack() override;
    nb::str text(nb::handle self) const override;

    std::uint32_t tuple_buffer_size;
    std::uint16_t fetch_array_size;
};

// Fetches from a scrollable cursor at a position.
class SQ_SFETCH : public Sqli {
public:
    static constexpr std::uint16_t kScrollAbsolute = 6;

    SQ_SFETCH(std::uint32_t buffer_size = 0, std::uint16_t scroll = 0, std::uint32_t position = 0)
        : Sqli(MsgType::sfetch),
          tuple_buffer_size(buffer_size),
          scrolltype(scroll),
          offset(position) {}
    void pack() override;
    nb::str text(nb::handle self) const override;

    std::uint32_t tuple_buffer_size;
    std::uint16_t scrolltype;
    std::uint32_t offset;
};

// The server id of a cursor returned as a column value, to be described.
class SQ_CURID : public Sqli {
public:
    explicit SQ_CURID(std::uint64_t cursor_id = 0) : Sqli(MsgType::curid), cur_id(cursor_id) {}
    void pack() override;
    nb::str text(nb::handle self) const override;

    std::uint64_t cur_id;
};

// Tokens that carry only their code.
template <MsgType Code>
class CodeOnlyToken : public Sqli {
public:
    CodeOnlyToken() : Sqli(Code) {}
};

class SQ_OPEN : public CodeOnlyToken<MsgType::open> {};
class SQ_EXECUTE : public CodeOnlyToken<MsgType::execute> {};
class SQ_CLOSE : public CodeOnlyToken<MsgType::close> {};
class SQ_RELEASE : public CodeOnlyToken<MsgType::release> {};
class SQ_EXSELECT : public CodeOnlyToken<MsgType::exselect> {};
class SQ_NDESCRIBE : public CodeOnlyToken<MsgType::ndescribe> {};
class SQ_SCROLL : public CodeOnlyToken<MsgType::scroll> {};
class SQ_WANTDONE : public CodeOnlyToken<MsgType::wantdone> {};
class SQ_CIDESCRIBE : public CodeOnlyToken<MsgType::cidescribe> {};

}  // namespace nivradb
