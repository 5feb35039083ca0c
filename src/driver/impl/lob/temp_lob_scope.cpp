#include "impl/lob/temp_lob_scope.hpp"

namespace nivradb {

namespace {

thread_local PyObject* g_sink = nullptr;  // borrowed: the scope's owner holds the list

}  // namespace

TempLobScope::TempLobScope(nb::handle sink) : saved_(g_sink) {
    g_sink = sink.ptr();
}

TempLobScope::~TempLobScope() {
    g_sink = saved_;
}

void collect_temp_lob(nb::handle lob) {
    if (g_sink && PyList_Append(g_sink, lob.ptr()) < 0) throw nb::python_error();
}

}  // namespace nivradb
