// The connection's text readers: the connection string, the sqlhosts file and its TLS
// companion file, driven without a connection object.
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

#include "impl/connection/connection_string.hpp"
#include "impl/connection/settings_file.hpp"
#include "impl/connection/sqlhosts.hpp"
#include "impl/connection/sqlhosts_ext.hpp"
#include "impl/connection/text_methods.hpp"
#include "impl/connection/tls_request.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

namespace {

// Stands in for the connection's fields that the connection string sets, with the
// connection's defaults.
struct DsnFields {
    bool use_put = false;
    bool use_newbatch = true;
    std::uint32_t tuple_size = 4096;
    float connect_timeout = 0;
    float read_timeout = 0;
    bool keepalive = false;
};

}  // namespace

void bind_connection_readers(nb::module_& m) {
    // Every field is bound read-write, so a test can give check_dsn starting values other than the
    // defaults and look at the same object after the call.
    nb::class_<DsnFields>(m, "DsnFields")
        .def(nb::init<>())
        .def_rw("use_put", &DsnFields::use_put)
        .def_rw("use_newbatch", &DsnFields::use_newbatch)
        .def_rw("tuple_size", &DsnFields::tuple_size)
        .def_rw("connect_timeout", &DsnFields::connect_timeout)
        .def_rw("read_timeout", &DsnFields::read_timeout)
        .def_rw("keepalive", &DsnFields::keepalive);
    m.def(
        "check_dsn",
        [](nb::handle dsn, DsnFields& f) {
            // The braces fill the members by position, so this order must match their declaration.
            // Two of the bools, or the two timeouts, exchanged here would still compile and put a
            // setting in the wrong field.
            const ConnectionStringSettings settings{f.use_put,         f.use_newbatch, f.tuple_size,
                                                    f.connect_timeout, f.read_timeout, f.keepalive};
            // Reading comes before applying: when read_dsn throws on a bad connection string, no
            // setting has been applied yet.
            ConnectionTarget target = read_dsn(dsn);
            apply_dsn_settings(target.settings, settings);
            return target.as_tuple();
        },
        nb::arg("dsn").none(), nb::arg("fields"));
    m.def("dsn_pairs", &dsn_pairs, nb::arg("text"));
    // Whatever remove_tls_settings returns is not used; env is handed back so that a test can
    // compare what is left in it.
    m.def("remove_tls_settings", [](nb::dict env) {
        remove_tls_settings(env);
        return env;
    });
    // .none() here and on the text helpers below lets None through to the function itself, so a
    // test sees how that function treats it instead of a TypeError from the binding.
    m.def("is_tls_network_type", &is_tls_network_type, nb::arg("value").none());
    m.def("text_stripped", &stripped, nb::arg("text").none());
    m.def("text_right_stripped", &right_stripped, nb::arg("text").none());
    m.def("text_lowered", &lowered, nb::arg("text").none());
    // Exported so that tests can build files just below and above the limit and still hold when
    // the constant changes.
    m.attr("SETTINGS_FILE_LIMIT") = nb::int_(kSettingsFileLimit);
    m.def("parse_sqlhost_file", &parse_sqlhosts_file, nb::arg("path"),
          nb::arg("client_locale").none());
    // The result of member_tls_settings is dropped and only an exception from it counts. The dict
    // therefore shows what the file gave, not those values merged with the empty TlsSettings.
    m.def(
        "get_sqlhost_file_ext_info",
        [](nb::handle ext_path, nb::handle server, nb::handle client_locale) {
            // The companion file's settings as read, after the check that a connection
            // string asking for nothing would meet.
            const SqlhostsTlsSettings file =
                SqlhostsTlsFile(ext_path, client_locale).settings_of(server);
            (void)member_tls_settings(TlsSettings{}, file, ext_path, server);
            nb::dict result;
            result["VERIFY_MODE"] = nb::int_(file.verify_mode);
            result["CA_FILE"] = file.ca_file;
            result["CERT_FILE"] = file.cert_file;
            result["KEY_FILE"] = file.key_file;
            result["KEY_FILE_PASSWORD"] = file.key_password;
            return result;
        },
        nb::arg("ext_path"), nb::arg("server"), nb::arg("client_locale").none());
}

}  // namespace nivradb::testing
