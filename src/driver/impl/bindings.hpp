// Entry points that the module root calls, in the order of the import sequence.
#pragma once

#include <optional>

#include "impl/common.hpp"

namespace nivradb {

struct ParamField;            // impl/sqltype/sqltype.hpp
struct MessageLinkResolvers;  // impl/message/message.hpp
// What the codecs read of an InputField (the token family's parameter descriptor, a layer
// above them); nullopt for any other object. The module root hands the token family's
// reader to the codec classes.
using InputFieldReader = std::optional<ParamField> (*)(nb::handle field);
class ValueCheck;  // impl/var/value_check.hpp
// The maker of the temporary large objects of bound values (impl/connection/check_value.hpp):
// the module root hands the large-object family's binder to the connection class.
class TempLobBinder;
// The value check of the object that a variable keeps as its owner (the connection family's
// check), or nullptr for any other object. The module root hands the connection family's
// resolver to the variable class, which looks the check up again for a restored variable.
using ValueCheckResolver = ValueCheck* (*)(nb::handle owner);

// Class readying: each publishes its classes in the module namespace, in this order.
void bind_type_classes(nb::module_& m);           // ApiType, DbType
void bind_defaults_class(nb::module_& m);         // CyDefaults
void bind_connection_class(nb::module_& m, const TempLobBinder& binder);  // CyConnection
void bind_column_metadata_class(nb::module_& m);  // CyColumnMetaData
void bind_cursor_class(nb::module_& m);           // CyCursor
void bind_var_class(nb::module_& m, ValueCheckResolver value_check_of);  // CyVar
void bind_bind_var_class(nb::module_& m);         // BindVar
void bind_lob_class(nb::module_& m);              // CyLob
void bind_protocol_class(nb::module_& m);         // Protocol
void bind_descriptor_classes(nb::module_& m);     // OutputField, InputField, ColDesc, ReturnValue
void bind_token_classes(nb::module_& m);          // Sqli and the SQ_* tokens
void bind_codec_classes(nb::module_& m, InputFieldReader read_input_field);  // SQLType, codecs
void bind_message_classes(nb::module_& m,
                          const MessageLinkResolvers& links);  // Message and the requests
void bind_buffer_classes(nb::module_& m);         // Buffer, RecvBuffer, SendBuffer
void bind_transport_class(nb::module_& m);        // Transport
void bind_lob_struct_classes(nb::module_& m);     // LOBColumnDescriptor, LOBDescriptor, LOBLocator

// Module-level set-up of the subsystems, in import order.
void setup_db_types(nb::module_& m);     // DB_TYPE_* objects, lookups, type groups
void setup_defaults(nb::module_& m);     // C_DEFAULTS / DEFAULTS
void setup_init_driver(nb::module_& m);  // init_driver
void setup_var_datatypes(nb::module_& m);               // VAR_DATATYPES
void setup_statement_sets_and_limits(nb::module_& m);  // statement sets, limits
void setup_db_type_mapping(nb::module_& m);            // DB_TYPE_MAPPING
void setup_message_catalogue(nb::module_& m);  // ERR_MSG_FORMAT
void setup_protocol_header(nb::module_& m);    // PROTOCOL_* flags, PROTOCOL_HEADER
void setup_login_constants(nb::module_& m);    // ASF_AMBIG_SEOL, SLTYPE_CONREJ, SLTYPE_REDIRECT
void setup_token_table(nb::module_& m);        // sqli_message_type_mapping
void setup_codec_table(nb::module_& m);        // sqli_datatye_mapping
void setup_trace(nb::module_& m);              // SqliTrace, sqli_trace
void setup_sql_exception(nb::module_& m);      // SQLException
void setup_converter_dict(nb::module_& m);     // converter_dict
void setup_pickling(nb::module_& m);           // pickling of every class, restoring functions

}  // namespace nivradb
