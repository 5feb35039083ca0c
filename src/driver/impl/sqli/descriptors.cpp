// Readies the descriptor classes of the token families, ahead of the tokens themselves.
#include <array>
#include <string_view>

#include "impl/bindings.hpp"
#include "impl/sqli/sqli.hpp"

namespace nivradb {

void bind_descriptor_classes(nb::module_& m) {
    ClassRegistry reg;
    register_statement_tokens(reg);
    register_session_tokens(reg);
    register_bind_tokens(reg);
    register_batch_tokens(reg);
    register_describe_tokens(reg);
    register_reply_tokens(reg);
    register_routine_tokens(reg);
    register_lob_tokens(reg);
    static constexpr std::array<std::string_view, 4> kOrder = {
        "OutputField", "InputField", "ColDesc", "ReturnValue"};
    reg.bind_in_order(m, kOrder);
}

}  // namespace nivradb
