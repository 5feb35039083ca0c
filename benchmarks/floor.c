/* The floor of the comparison: the least CPU any driver can spend to hand out the rows.
 *
 * Rows lie packed in one in-memory buffer, one after another:
 *   int32 id | u8 n, n bytes of UTF-8 name | u8 n, n bytes of decimal text |
 *   u16 year, u8 month, u8 day | double ratio   (native byte order, no padding)
 * and come out as the same Python objects a driver returns: int from a C long, str decoded
 * from UTF-8, Decimal made from its text, date from the datetime C API, float.
 * Nothing here reads a socket or checks a bound beyond the buffer's end: it is a yardstick.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <datetime.h>
#include <stdint.h>
#include <string.h>

static PyObject *decimal_type;

static PyObject *read_row(const unsigned char **cursor, const unsigned char *end) {
    const unsigned char *p = *cursor;
    if (end - p < 4 + 1) {
        PyErr_SetString(PyExc_ValueError, "row buffer ends inside a row");
        return NULL;
    }
    int32_t ident;
    memcpy(&ident, p, 4);
    p += 4;
    PyObject *row = PyTuple_New(5);
    if (row == NULL) return NULL;
    PyTuple_SET_ITEM(row, 0, PyLong_FromLong(ident));

    Py_ssize_t name_len = *p++;
    PyTuple_SET_ITEM(row, 1, PyUnicode_DecodeUTF8((const char *)p, name_len, "strict"));
    p += name_len;

    Py_ssize_t text_len = *p++;
    PyObject *text = PyUnicode_FromStringAndSize((const char *)p, text_len);
    p += text_len;
    PyObject *amount = text ? PyObject_CallOneArg(decimal_type, text) : NULL;
    Py_XDECREF(text);
    PyTuple_SET_ITEM(row, 2, amount);

    uint16_t year;
    memcpy(&year, p, 2);
    PyTuple_SET_ITEM(row, 3, PyDate_FromDate(year, p[2], p[3]));
    p += 4;

    double ratio;
    memcpy(&ratio, p, 8);
    PyTuple_SET_ITEM(row, 4, PyFloat_FromDouble(ratio));
    p += 8;

    for (int i = 0; i < 5; i++) {
        if (PyTuple_GET_ITEM(row, i) == NULL) {
            Py_DECREF(row);
            return NULL;
        }
    }
    *cursor = p;
    return row;
}

/* rows(buffer, offset, count) -> (list of up to count rows, offset after them) */
static PyObject *floor_rows(PyObject *self, PyObject *args) {
    Py_buffer view;
    Py_ssize_t offset, count;
    if (!PyArg_ParseTuple(args, "y*nn", &view, &offset, &count)) return NULL;
    const unsigned char *start = view.buf;
    const unsigned char *end = start + view.len;
    const unsigned char *p = start + (offset < view.len ? offset : view.len);
    PyObject *rows = PyList_New(0);
    while (rows != NULL && count-- > 0 && p < end) {
        PyObject *row = read_row(&p, end);
        if (row == NULL || PyList_Append(rows, row) < 0) {
            Py_XDECREF(row);
            Py_CLEAR(rows);
            break;
        }
        Py_DECREF(row);
    }
    PyBuffer_Release(&view);
    if (rows == NULL) return NULL;
    return Py_BuildValue("Nn", rows, (Py_ssize_t)(p - start));
}

static PyMethodDef floor_methods[] = {
    {"rows", floor_rows, METH_VARARGS, "rows(buffer, offset, count) -> (rows, next offset)"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "bench_floor", NULL, -1, floor_methods,
};

PyMODINIT_FUNC PyInit_bench_floor(void) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == NULL) return NULL;
    PyObject *decimal = PyImport_ImportModule("decimal");
    if (decimal == NULL) return NULL;
    decimal_type = PyObject_GetAttrString(decimal, "Decimal");
    Py_DECREF(decimal);
    if (decimal_type == NULL) return NULL;
    return PyModule_Create(&floor_module);
}
