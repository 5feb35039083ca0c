/*
 * Turns a compile-time table of named flags into module attributes and into the byte string of the
 * offer, and tests single bits of the bytes agreed with a server. At setup the data goes from the
 * table to one integer attribute per flag, from those attributes to one tuple per byte, and from
 * the tuples through the packing function into the module state. The table is also checked against
 * the header's constant bytes while compiling, so the two cannot drift apart. The feature test
 * uses none of this state: it looks only at the bytes its caller passes in.
 */
#include "impl/wire/protocol_header.hpp"

#include <string>

#include "impl/bindings.hpp"
#include "impl/module_state.hpp"

namespace nivradb {
namespace {

struct Flag {
    const char* name;
    // 0 or 1. The value is shifted into its byte without a mask, so a 2 at bit 0 would set bit 1
    // instead.
    int value;
};

// Flags that are off keep their entry in the table, since the position of an entry is its bit
// number; leaving one out would move the flags after it to lower bits.
constexpr std::size_t kFlagsPerByte = 8;

// The flags of each header byte, bit 0 first.
constexpr Flag kProtocolFlags[kProtocolHeaderSize][kFlagsPerByte] = {
    {{"PROTOCOL_KYVER9_0302", 1},
     {"PROTOCOL_BWT723VER", 1},
     {"PROTOCOL_KYVER9_0301", 1},
     {"PROTOCOL_KYVER9_03", 1},
     {"PROTOCOL_KYVER9_02", 1},
     {"PROTOCOL_KYVER", 1},
     {"PROTOCOL_BWT722VER", 1},
     {"PROTOCOL_ASFVER", 1}},
    {{"PROTOCOL_KYVER9_0309", 0},
     {"PROTOCOL_KYVER9_0308", 0},
     {"PROTOCOL_KYVER9_0307", 1},
     {"PROTOCOL_KYVER9_0306", 1},
     {"PROTOCOL_KYVER9_0305", 1},
     {"PROTOCOL_KYVER9_0304", 1},
     {"PROTOCOL_RMG730VER", 1},
     {"PROTOCOL_KYVER9_0303", 1}},
    {{"PROTOCOL_KYVER7_00", 1},
     {"PROTOCOL_KYVER6_00", 1},
     {"PROTOCOL_KYVER5_01", 1},
     {"PROTOCOL_KYVER5_00", 1},
     {"PROTOCOL_KYVER4_10", 1},
     {"PROTOCOL_ZHL8_40", 1},
     {"PROTOCOL_ZHL8_31", 1},
     {"PROTOCOL_KYVER9_0310", 0}},
    {{"PROTOCOL_KYVER9_0312", 0},
     {"PROTOCOL_KYVER9_0311", 0},
     {"PROTOCOL_KYVER9_00", 1},
     {"PROTOCOL_KYVER8_00", 1},
     {"PROTOCOL_KYVER7_31", 1},
     {"PROTOCOL_KYVER7_21", 1},
     {"PROTOCOL_KYVER7_10", 1},
     {"PROTOCOL_KYVER7_01", 1}},
    {{"PROTOCOL_KYVER9_0320", 0},
     {"PROTOCOL_KYVER9_0319", 0},
     {"PROTOCOL_KYVER9_0318", 1},
     {"PROTOCOL_KYVER9_0317", 1},
     {"PROTOCOL_KYVER9_0316", 1},
     {"PROTOCOL_KYVER9_0315", 1},
     {"PROTOCOL_KYVER9_0314", 0},
     {"PROTOCOL_KYVER9_0313", 0}},
    {{"PROTOCOL_KYVER9_0327", 0},
     {"PROTOCOL_KYVER9_0326", 0},
     {"PROTOCOL_KYVER9_0325", 1},
     {"PROTOCOL_KYVER9_0324", 1},
     {"PROTOCOL_KYVER9_0323", 0},
     {"PROTOCOL_KYVER9_0322", 0},
     {"PROTOCOL_KYVER7_31GW", 0},
     {"PROTOCOL_KYVER9_0321", 1}},
    {{"PROTOCOL_KYVER9_0335", 0},
     {"PROTOCOL_KYVER9_0334", 1},
     {"PROTOCOL_KYVER9_0333", 0},
     {"PROTOCOL_KYVER9_0332", 1},
     {"PROTOCOL_KYVER9_0331", 0},
     {"PROTOCOL_KYVER9_0330", 1},
     {"PROTOCOL_KYVER9_0329", 0},
     {"PROTOCOL_KYVER9_0328", 1}},
    {{"PROTOCOL_KYVER9_0343", 1},
     {"PROTOCOL_KYVER9_0342", 1},
     {"PROTOCOL_KYVER9_0341", 1},
     {"PROTOCOL_UNUSED_0804", 0},
     {"PROTOCOL_KYVER9_0339", 1},
     {"PROTOCOL_UNUSED_0806", 0},
     {"PROTOCOL_UNUSED_0807", 0},
     {"PROTOCOL_KYVER9_0336", 1}},
    {{"PROTOCOL_UNUSED_0901", 1},
     {"PROTOCOL_UNUSED_0902", 0},
     {"PROTOCOL_KYVER12_OUTPAR", 1},
     {"PROTOCOL_UNUSED_0904", 0},
     {"PROTOCOL_KYVER12_32K", 1},
     {"PROTOCOL_UNUSED_0906", 0},
     {"PROTOCOL_UNUSED_0907", 0},
     {"PROTOCOL_UNUSED_0908", 0}},
};

constexpr const char* kByteTupleNames[kProtocolHeaderSize] = {
    "PROTOCOL_BYTE_1", "PROTOCOL_BYTE_2", "PROTOCOL_BYTE_3", "PROTOCOL_BYTE_4", "PROTOCOL_BYTE_5",
    "PROTOCOL_BYTE_6", "PROTOCOL_BYTE_7", "PROTOCOL_BYTE_8", "PROTOCOL_BYTE_9"};

// The flag table and the offer constant must describe the same bytes.
constexpr bool flags_match_header() {
    // Worked through for the second byte: its flags are 0, 0, 1, 1, 1, 1, 1, 1 from bit 0 up,
    // which gives 0xFC, the second constant. A flag changed here without its constant, or the
    // other way round, stops the build.
    for (std::size_t byte = 0; byte < kProtocolHeaderSize; ++byte) {
        unsigned value = 0;
        for (std::size_t bit = 0; bit < kFlagsPerByte; ++bit)
            value |= static_cast<unsigned>(kProtocolFlags[byte][bit].value) << bit;
        if (value != kProtocolHeader[byte]) return false;
    }
    return true;
}
static_assert(flags_match_header());

}  // namespace

bool feature_agreed(nb::handle features, Feature feature) {
    if (!features.is_valid() || features.is_none()) return false;
    Py_buffer view;
    // From here the view pins the buffer (a bytearray cannot be resized meanwhile) until it is
    // released below, so nothing in between may throw or return.
    if (PyObject_GetBuffer(features.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    bool set = false;
    // The index is 8, so at least nine bytes are needed; with fewer, `set` stays false.
    if (kNegotiatedFlagsByte < static_cast<std::size_t>(view.len)) {
        const auto flags = static_cast<const std::uint8_t*>(view.buf)[kNegotiatedFlagsByte];
        // With 0x15 as the flags byte, 0x15 & 0x04 is 0x04, so `outpar` is on; with 0x11 it would
        // be off.
        set = (flags & static_cast<std::uint8_t>(feature)) != 0;
    }
    PyBuffer_Release(&view);
    return set;
}

nb::bytes get_protocol_header(nb::handle tuples) {
    std::string header;
    for (nb::handle member : tuples) {
        std::int32_t accumulator = 0;
        int shift = 0;
        for (nb::handle element : member) {
            // Throws for an element that does not convert to a 32-bit integer, so no partial
            // header is returned.
            const auto flag = nb::cast<std::int32_t>(element);
            // Shifting a 32-bit value by 32 or more is undefined, so elements past the 32nd are
            // converted but add nothing. The shift is done unsigned to keep the sign bit out of
            // it.
            if (shift < 32)
                accumulator |= static_cast<std::int32_t>(static_cast<std::uint32_t>(flag) << shift);
            ++shift;
        }
        // A member without elements still yields a byte, 0, so the header is as long as the outer
        // tuple.
        header.push_back(static_cast<char>(accumulator & 0xFF));
    }
    return nb::bytes(header.data(), header.size());
}

void setup_protocol_header(nb::module_& m) {
    nb::list byte_tuples;
    for (std::size_t byte = 0; byte < kProtocolHeaderSize; ++byte) {
        nb::tuple values = nb::steal<nb::tuple>(PyTuple_New(kFlagsPerByte));
        if (!values) throw nb::python_error();
        for (std::size_t bit = 0; bit < kFlagsPerByte; ++bit) {
            const Flag& flag = kProtocolFlags[byte][bit];
            // One name object for the store and the read-back.
            nb::object name = nb::steal(PyUnicode_InternFromString(flag.name));
            if (!name || PyObject_SetAttr(m.ptr(), name.ptr(), nb::int_(flag.value).ptr()) < 0)
                throw nb::python_error();
            // The tuple holds the current values, read back from the module by name.
            PyObject* value = PyObject_GetAttr(m.ptr(), name.ptr());
            if (!value) throw nb::python_error();
            // The tuple takes over the new reference from the lookup, so `value` is not released
            // here. Slots not yet filled are null, which the tuple's own cleanup accepts if a
            // later flag throws.
            PyTuple_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(bit), value);
        }
        m.attr(kByteTupleNames[byte]) = values;
    }
    for (const char* name : kByteTupleNames) byte_tuples.append(m.attr(name));

    ModuleState& st = state();
    st.protocol_header = get_protocol_header(nb::tuple(byte_tuples));
    // A bytearray made from the bytes is a separate, mutable copy: writing to it leaves
    // `protocol_header` as it was.
    st.final_protocol_header = nb::steal(PyByteArray_FromObject(st.protocol_header.ptr()));
    if (!st.final_protocol_header) throw nb::python_error();
}

}  // namespace nivradb
