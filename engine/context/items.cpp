// The input-item table: text pairs the host fills before every run.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "context.h"

InputItemTable gInputItems;

namespace {
void copyCut(char* dst, const char* src) {
    std::strncpy(dst, src, MXITEMTEXT - 1);
    dst[MXITEMTEXT - 1] = '\0';
}
bool isWhite(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

void clearInputItems() {
    std::memset(gInputItems.key, 0, sizeof gInputItems.key);
    std::memset(gInputItems.value, 0, sizeof gInputItems.value);
    gInputItems.count = 0;
}

void setInputItem(const char* key, const char* value) {
    // A text that does not fit is refused, never cut: a path cut short names
    // another file, and a key cut short may be another item's key.
    const size_t keyLength = std::strlen(key), valueLength = std::strlen(value);
    if (keyLength >= static_cast<size_t>(MXITEMTEXT))
        tslFail("Tessul:input:itemTooLong",
                "The input item '%.48s...' has a key of %zu bytes; keys and values hold at most %d bytes.", key,
                keyLength, MXITEMTEXT - 1);
    if (valueLength >= static_cast<size_t>(MXITEMTEXT))
        tslFail("Tessul:input:itemTooLong",
                "The value of input item '%s' is %zu bytes long; keys and values hold at most %d bytes.", key,
                valueLength, MXITEMTEXT - 1);
    for (int i = 0; i < gInputItems.count; ++i) {
        if (std::strcmp(gInputItems.key[i], key) == 0) {
            copyCut(gInputItems.value[i], value);
            return;
        }
    }
    if (gInputItems.count >= MXINPUTITEMS)
        tslFail("Tessul:input:tooManyItems", "Cannot store input item '%s': the table holds at most %d pairs.", key,
                MXINPUTITEMS);
    copyCut(gInputItems.key[gInputItems.count], key);
    copyCut(gInputItems.value[gInputItems.count], value);
    ++gInputItems.count;
}

const char* findInputItem(const char* key) {
    for (int i = 0; i < gInputItems.count; ++i)
        if (std::strcmp(gInputItems.key[i], key) == 0) return gInputItems.value[i];
    return nullptr;
}

namespace {
// True when nothing but white space follows `end`.
bool onlyWhiteAfter(const char* end) {
    while (*end != '\0' && isWhite(*end)) ++end;
    return *end == '\0';
}
}  // namespace

// An item that is given must be a number as a whole: a value such as "abc",
// "" or "0.5 MeV" once read as 0 or 0.5 without a word, and a cut-off of 0
// then changes a run silently.
bool readItemDouble(const char* key, double& out) {
    const char* v = findInputItem(key);
    if (v == nullptr) return false;
    char buffer[MXITEMTEXT];
    copyCut(buffer, v);
    char* end = nullptr;
    const double value = std::strtod(buffer, &end);
    if (end == buffer || !onlyWhiteAfter(end) || !std::isfinite(value))
        tslFail("Tessul:input:notANumber", "The input item '%s' is '%s', which is not a finite number.", key, buffer);
    out = value;
    return true;
}

bool readItemInt(const char* key, int& out) {
    const char* v = findInputItem(key);
    if (v == nullptr) return false;
    char buffer[MXITEMTEXT];
    copyCut(buffer, v);
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(buffer, &end, 10);
    if (end == buffer || !onlyWhiteAfter(end) || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        tslFail("Tessul:input:notAnInteger", "The input item '%s' is '%s', which is not a whole number from %d to %d.",
                key, buffer, INT_MIN, INT_MAX);
    out = static_cast<int>(value);
    return true;
}

void stripWhiteSpace(char* text) {
    char* w = text;
    for (const char* r = text; *r != '\0'; ++r)
        if (!isWhite(*r)) *w++ = *r;
    *w = '\0';
}

bool readItemWord(const char* key, char out[MXITEMTEXT]) {
    const char* v = findInputItem(key);
    if (v == nullptr) return false;
    while (*v != '\0' && isWhite(*v)) ++v;
    copyCut(out, v);
    size_t n = std::strlen(out);
    while (n > 0 && isWhite(out[n - 1])) --n;
    out[n] = '\0';
    return true;
}

bool readItemPath(const char* key, char out[MXITEMTEXT]) {
    const char* v = findInputItem(key);
    if (v == nullptr) return false;
    copyCut(out, v);
    stripWhiteSpace(out);
    return true;
}
