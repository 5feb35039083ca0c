// Server routines called without a statement: lookup by signature (SQ_GETROUTINE), call by
// handle (SQ_EXFPROUTINE, whose parameter values follow in an SQ_BIND) and the results
// (SQ_FPROUTINE, one ReturnValue per result).
#pragma once

#include <cstdint>

#include "impl/sqli/sqli.hpp"

namespace nivradb {

// One routine result: the bind frame of its type, then the value as its codec reads it.
class ReturnValue {
public:
    void unpack(RecvBuffer& in);
    nb::str text() const;

    std::uint16_t data_type = 0;
    std::uint16_t indicator = 0;
    std::uint16_t precision = 0;
    nb::object data = nb::none();
    nb::object read_buf = nb::none();
};

class SQ_GETROUTINE : public Sqli {
public:
    SQ_GETROUTINE() : Sqli(MsgType::getroutine) {}
    void pack() override;
    void unpack() override;
    nb::str text(nb::handle self) const override;

    nb::object signature = nb::bytes("", 0);
    std::uint16_t send_fparam = 0;
    nb::object dbname = nb::none();  // reply: the database holding the routine
    std::uint32_t handle = 0;        // reply: the routine's handle
    std::uint32_t signature_length = 0;
};

class SQ_EXFPROUTINE : public Sqli {
public:
    SQ_EXFPROUTINE() : Sqli(MsgType::exfproutine) {}
    void pack() override;
    nb::str text(nb::handle self) const override;

    nb::object dbname = nb::none();
    std::uint32_t handle = 0;
    std::uint16_t params_count = 0;  // values in the SQ_BIND that follows
    std::uint16_t fparams = 0;
};

class SQ_FPROUTINE : public Sqli {
public:
    SQ_FPROUTINE() : Sqli(MsgType::fproutine) {}
    void unpack() override;
    nb::str text(nb::handle self) const override;

    nb::list return_values;  // of ReturnValue
    std::uint16_t return_count = 0;
};

// Decodes one routine result with a fresh codec of the given class (its encoded length is
// 0: a routine result has no column description).
nb::object decode_routine_value(nb::handle codec_class, RecvBuffer& in);

// Registers ReturnValue among the descriptor classes.
void register_return_value(ClassRegistry& reg);

}  // namespace nivradb
