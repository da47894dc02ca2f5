// The input-item table: text pairs the host fills before every run.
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
    // Keys are kept to their first 255 bytes, so a longer key is the same key
    // as any other with those 255 bytes: it replaces that entry's value.
    for (int i = 0; i < gInputItems.count; ++i) {
        if (std::strncmp(gInputItems.key[i], key, MXITEMTEXT - 1) == 0) {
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

bool readItemDouble(const char* key, double& out) {
    const char* v = findInputItem(key);
    if (v == nullptr) return false;
    char buffer[MXITEMTEXT];
    copyCut(buffer, v);
    out = std::atof(buffer);
    return true;
}

bool readItemInt(const char* key, int& out) {
    const char* v = findInputItem(key);
    if (v == nullptr) return false;
    char buffer[MXITEMTEXT];
    copyCut(buffer, v);
    out = std::atoi(buffer);
    return true;
}

void stripWhiteSpace(char* text) {
    char* w = text;
    for (const char* r = text; *r != '\0'; ++r)
        if (!isWhite(*r)) *w++ = *r;
    *w = '\0';
}

bool readItemPath(const char* key, char out[MXITEMTEXT]) {
    const char* v = findInputItem(key);
    if (v == nullptr) return false;
    copyCut(out, v);
    stripWhiteSpace(out);
    return true;
}
