// Readies the token and descriptor classes in their fixed order and builds the table from
// a reply's message code to its token class.
#include <array>

#include "impl/bindings.hpp"
#include "impl/module_state.hpp"
#include "impl/sqli/sqli.hpp"

namespace nivradb {

namespace {

// Names are gathered into a registry by the register functions below and bound to the module in
// the order given here; the reply table is then filled by looking the bound classes up by name.
// These 49 names are the 46 of kMessageTypes plus SQ_EXSELECT, SQ_SFETCH and SQ_SCROLL. Keep the
// array size in step with the list: an extra name does not compile, while a missing one leaves an
// empty name at the end that bind_in_order would receive.
constexpr std::array<std::string_view, 49> kTokenOrder = {
    "SQ_BIND",          "SQ_EXECUTE",   "SQ_PREPARE",   "SQ_ID",
    "SQ_EOT",           "SQ_NDESCRIBE", "SQ_WANTDONE",  "SQ_DESCRIBE",
    "SQ_CIDESCRIBE",    "SQ_IDESCRIBE", "SQ_RELEASE",   "SQ_PROTOCOLS",
    "SQ_DBOPEN",        "SQ_DONE",      "SQ_COST",      "SQ_INSERTDONE",
    "SQ_CURNAME",       "SQ_OPEN",      "SQ_CLOSE",     "SQ_RET_TYPE",
    "SQ_NFETCH",        "SQ_SFETCH",    "SQ_TUPID",     "SQ_TUPLE",
    "SQ_ERR",           "SQ_XACTSTAT",  "SQ_FILE",      "SQ_EXIT",
    "SQ_COMMIT",        "SQ_ROLLBACK",  "SQ_BEGIN",     "SQ_GETROUTINE",
    "SQ_EXFPROUTINE",   "SQ_FPROUTINE", "SQ_LODATA",    "SQ_FILE_READ",
    "SQ_COMMAND",       "SQ_EXSELECT",  "SQ_TXSTATE",   "SQ_CURID",
    "SQ_BLOB",          "SQ_BBIND",     "SQ_FETCHBLOB", "SQ_INFO",
    "SQ_PUT",           "SQ_PUTERR",    "SQ_SCROLL",    "SQ_NEWBATCH",
    "SQ_NEWBATCH_DONE",
};

constexpr std::array<std::string_view, 4> kDescriptorOrder = {"OutputField", "InputField",
                                                              "ColDesc", "ReturnValue"};

// The codes a reply may carry, in code order. SQ_EXSELECT (16), SQ_SFETCH (23) and
// SQ_SCROLL (24) have classes but are left out, so a reply carrying them is unknown.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 46> kMessageTypes = {{
    {1, "SQ_COMMAND"},      {2, "SQ_PREPARE"},
    {3, "SQ_CURNAME"},      {4, "SQ_ID"},
    {5, "SQ_BIND"},         {6, "SQ_OPEN"},
    {7, "SQ_EXECUTE"},      {8, "SQ_DESCRIBE"},
    {9, "SQ_NFETCH"},       {10, "SQ_CLOSE"},
    {11, "SQ_RELEASE"},     {12, "SQ_EOT"},
    {13, "SQ_ERR"},         {14, "SQ_TUPLE"},
    {15, "SQ_DONE"},        {17, "SQ_PUT"},
    {18, "SQ_PUTERR"},      {19, "SQ_COMMIT"},
    {20, "SQ_ROLLBACK"},    {22, "SQ_NDESCRIBE"},
    {25, "SQ_TUPID"},       {35, "SQ_BEGIN"},
    {36, "SQ_DBOPEN"},      {38, "SQ_FETCHBLOB"},
    {39, "SQ_BLOB"},        {41, "SQ_BBIND"},
    {49, "SQ_WANTDONE"},    {55, "SQ_COST"},
    {56, "SQ_EXIT"},        {81, "SQ_INFO"},
    {84, "SQ_TXSTATE"},     {94, "SQ_INSERTDONE"},
    {97, "SQ_LODATA"},      {98, "SQ_FILE"},
    {99, "SQ_XACTSTAT"},    {100, "SQ_RET_TYPE"},
    {101, "SQ_GETROUTINE"}, {102, "SQ_EXFPROUTINE"},
    {103, "SQ_FPROUTINE"},  {106, "SQ_FILE_READ"},
    {124, "SQ_CIDESCRIBE"}, {125, "SQ_IDESCRIBE"},
    {126, "SQ_PROTOCOLS"},  {143, "SQ_CURID"},
    {149, "SQ_NEWBATCH"},   {150, "SQ_NEWBATCH_DONE"},
}};

// Runs before the token classes are bound, since nanobind needs a base class registered before a
// class that derives from it.
void bind_token_base(nb::module_& m) {
    nb::class_<Sqli>(m, "Sqli")
        .def("__init__", [](Sqli* self, nb::args, nb::kwargs) { new (self) Sqli(); })
        .def("__str__", [](nb::handle self) { return nb::cast<Sqli&>(self).text(self); });
}

}  // namespace

void bind_descriptor_classes(nb::module_& m) {
    ClassRegistry reg;
    register_field_descriptors(reg);
    register_batch_descriptors(reg);
    reg.bind_in_order(m, kDescriptorOrder);
}

void bind_token_classes(nb::module_& m) {
    bind_token_base(m);
    ClassRegistry reg;
    register_statement_tokens(reg);
    register_session_tokens(reg);
    register_bind_tokens(reg);
    register_batch_tokens(reg);
    register_describe_tokens(reg);
    register_reply_tokens(reg);
    register_routine_tokens(reg);
    register_lob_tokens(reg);
    reg.bind_in_order(m, kTokenOrder);
}

// Must follow bind_token_classes, because classes are found as module attributes: code 13 maps to
// whatever m.SQ_ERR is at this moment, and rebinding that attribute later leaves the table
// unchanged. A name the module lacks gets no entry.
void setup_token_table(nb::module_& m) {
    nb::dict table;
    for (const auto& [code, name] : kMessageTypes) {
        // Copied because the attribute calls take a NUL-terminated string, which a string_view
        // does not promise.
        const std::string key(name);
        if (nb::hasattr(m, key.c_str())) table[nb::int_(code)] = m.attr(key.c_str());
    }
    // Stored only once filled, so an exception in the loop leaves the earlier mapping in place.
    state().sqli_message_type_mapping = table;
}

}  // namespace nivradb
