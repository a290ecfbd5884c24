// Our number conversions in the "C" locale. A plug-in may set the process locale (for example
// to one with a decimal comma) and keeps formatting its own texts in it; only the calling
// thread's locale is switched, and only for the length of one of our conversions.
#include "base/base.h"

#include <clocale>
#include <locale.h>

static locale_t _cLocale() {
    // Made once; when it cannot be made, uselocale(0) leaves the thread's locale alone.
    static locale_t c = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return c;
}

int QUORVST_VPrintC(FILE* stream, const char* format, va_list args) {
    locale_t previous = uselocale(_cLocale());
    int written = vfprintf(stream, format, args);
    uselocale(previous);
    return written;
}

int QUORVST_PrintC(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int written = QUORVST_VPrintC(stream, format, args);
    va_end(args);
    return written;
}

int QUORVST_ScanC(const char* text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    locale_t previous = uselocale(_cLocale());
    int read = vsscanf(text, format, args);
    uselocale(previous);
    va_end(args);
    return read;
}
