/* The floor of the comparison: the least CPU any driver can spend to hand out the rows.
 *
 * Rows lie packed in one in-memory buffer, one after another:
 *   int32 id | u8 n, n bytes of UTF-8 name | u8 n, n bytes of decimal text |
 *   u16 year, u8 month, u8 day | double ratio   (native byte order, no padding)
 * and come out as the same Python objects the driver returns: int from a C long, str decoded
 * from UTF-8, Decimal, a datetime at midnight (what the driver returns for a DATE) from the
 * datetime C API, float.
 * Two floors differ in how they make the Decimal: rows() calls Decimal(text), the public
 * way; rows_direct() writes the coefficient straight into the C Decimal's object, as the
 * driver does, where that object's layout is the one checked at import (else it too
 * calls Decimal(text): direct_decimals() tells which).
 * Nothing here reads a socket or checks a bound beyond the buffer's end: it is a yardstick.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <datetime.h>
#include <stdint.h>
#include <string.h>

static PyObject *decimal_type;

static PyObject *decimal_from_text(const unsigned char *p, Py_ssize_t len) {
    PyObject *text = PyUnicode_FromStringAndSize((const char *)p, len);
    PyObject *amount = text ? PyObject_CallOneArg(decimal_type, text) : NULL;
    Py_XDECREF(text);
    return amount;
}

/* The C Decimal's object on a 64-bit build: a number header whose data points at four
 * inline base-10^19 words. */
typedef struct {
    uint8_t flags; /* 0x01 negative, 0x10 header and 0x20 words inside the object */
    int64_t exponent, digits, length, allocated;
    uint64_t *data;
} number_header;
typedef struct {
    PyObject_HEAD
    Py_hash_t hash;
    number_header number;
    uint64_t words[4];
} decimal_object;

static int direct_ok;

/* Text "-123.45" with at most 19 significant digits, written straight into the object. */
static PyObject *decimal_direct(const unsigned char *p, Py_ssize_t len) {
    const unsigned char *end = p + len;
    int negative = p < end && *p == '-', digits = 0, fraction = -1;
    uint64_t word = 0;
    for (const unsigned char *q = p + negative; q < end; q++) {
        if (*q == '.') { fraction = 0; continue; }
        if (fraction >= 0) fraction++;
        if (word == 0 && *q == '0') continue;
        if (++digits > 19) return decimal_from_text(p, len);
        word = word * 10 + (uint64_t)(*q - '0');
    }
    PyTypeObject *type = (PyTypeObject *)decimal_type;
    decimal_object *d = (decimal_object *)type->tp_alloc(type, 0);
    if (d == NULL) return NULL;
    d->hash = -1;
    d->number = (number_header){0x30 | negative, fraction > 0 ? -fraction : 0,
                                digits ? digits : 1, 1, 4, d->words};
    d->words[0] = word;
    return (PyObject *)d;
}

/* Whether a directly written Decimal equals, field by field and as text, the one made from
 * the same text. */
static int check_layout(void) {
    static const char *samples[] = {"-12345.67", "0", "-0.00", "0.05", "123456789012345678.9"};
    PyTypeObject *type = (PyTypeObject *)decimal_type;
    if (sizeof(void *) != 8 || type->tp_basicsize != sizeof(decimal_object)) return 0;
    int same = 1;
    for (size_t i = 0; same && i < sizeof samples / sizeof *samples; i++) {
        const unsigned char *text = (const unsigned char *)samples[i];
        PyObject *a = decimal_from_text(text, (Py_ssize_t)strlen(samples[i]));
        if (a == NULL) return -1;
        const number_header *x = &((decimal_object *)a)->number;
        same = x->data == ((decimal_object *)a)->words && x->length == 1;
        PyObject *b = same ? decimal_direct(text, (Py_ssize_t)strlen(samples[i])) : NULL;
        if (b != NULL) {
            const number_header *y = &((decimal_object *)b)->number;
            same = x->flags == y->flags && x->exponent == y->exponent &&
                   x->digits == y->digits && x->allocated == y->allocated &&
                   x->data[0] == y->data[0] && PyObject_RichCompareBool(a, b, Py_EQ) == 1;
            PyObject *sa = PyObject_Str(a), *sb = PyObject_Str(b);
            same = same && sa && sb && PyUnicode_Compare(sa, sb) == 0;
            Py_XDECREF(sa);
            Py_XDECREF(sb);
            Py_DECREF(b);
        }
        Py_DECREF(a);
        if (PyErr_Occurred()) return -1;
    }
    return same;
}

static PyObject *read_row(const unsigned char **cursor, const unsigned char *end,
                          PyObject *(*make_decimal)(const unsigned char *, Py_ssize_t)) {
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
    PyTuple_SET_ITEM(row, 2, make_decimal(p, text_len));
    p += text_len;

    uint16_t year;
    memcpy(&year, p, 2);
    PyTuple_SET_ITEM(row, 3, PyDateTime_FromDateAndTime(year, p[2], p[3], 0, 0, 0, 0));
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
static PyObject *rows_made_by(PyObject *args,
                              PyObject *(*make_decimal)(const unsigned char *, Py_ssize_t)) {
    Py_buffer view;
    Py_ssize_t offset, count;
    if (!PyArg_ParseTuple(args, "y*nn", &view, &offset, &count)) return NULL;
    const unsigned char *start = view.buf;
    const unsigned char *end = start + view.len;
    const unsigned char *p = start + (offset < view.len ? offset : view.len);
    PyObject *rows = PyList_New(0);
    while (rows != NULL && count-- > 0 && p < end) {
        PyObject *row = read_row(&p, end, make_decimal);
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

static PyObject *floor_rows(PyObject *self, PyObject *args) {
    return rows_made_by(args, decimal_from_text);
}

static PyObject *floor_rows_direct(PyObject *self, PyObject *args) {
    return rows_made_by(args, direct_ok ? decimal_direct : decimal_from_text);
}

static PyObject *floor_direct_decimals(PyObject *self, PyObject *unused) {
    return PyBool_FromLong(direct_ok);
}

static PyMethodDef floor_methods[] = {
    {"rows", floor_rows, METH_VARARGS, "rows(buffer, offset, count) -> (rows, next offset)"},
    {"rows_direct", floor_rows_direct, METH_VARARGS,
     "rows() with each Decimal written directly where the layout check passed"},
    {"direct_decimals", floor_direct_decimals, METH_NOARGS,
     "whether rows_direct() writes Decimals directly in this interpreter"},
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
    direct_ok = PyType_Check(decimal_type) ? check_layout() : 0;
    if (direct_ok < 0) return NULL;
    return PyModule_Create(&floor_module);
}
