// Shared scaffolding of the file-parser fuzz targets.
//
// Each target writes the fuzzer's bytes to a scratch file, points the input
// items at it and runs the engine's reader (and the tables built from what it
// read).  A malformed input must end in an engine failure whose identifier
// belongs to the reader; anything else (a crash, a sanitizer report, a hang,
// a failure under a foreign identifier) is a finding.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "context/context.h"

#ifndef TESSUL_DEFAULT_DATA
#error "TESSUL_DEFAULT_DATA (the shipped data folder, with a trailing slash) must be defined"
#endif

namespace fuzz {

// Thrown by the failure handler and caught by the target.
struct Failure {
    std::string identifier;
    std::string text;
};

inline void throwingHandler(const char* identifier, const char* text, void*) {
    throw Failure{identifier ? identifier : "", text ? text : ""};
}

inline void quietSink(int32_t, const char*, void*) {}

// The shipped data folder (a trailing slash); TESSUL_FUZZ_DATA overrides it.
inline std::string dataFolder() {
    const char* env = std::getenv("TESSUL_FUZZ_DATA");
    return env && *env ? std::string(env) : std::string(TESSUL_DEFAULT_DATA);
}

// A private scratch folder (a trailing slash), in memory where possible.
inline const std::string& scratchFolder() {
    static const std::string folder = [] {
        for (const char* base : {"/dev/shm", "/tmp"}) {
            std::string f = std::string(base) + "/tessul-fuzz-" + std::to_string(getpid()) + "/";
            if (std::system(("mkdir -p '" + f + "'").c_str()) == 0 && access(f.c_str(), W_OK) == 0) return f;
        }
        std::abort();
    }();
    return folder;
}

inline void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    // The name may be a link to a shipped file from an earlier input: writing
    // through it would overwrite the shipped data.
    unlink(path.c_str());
    std::FILE* f = std::fopen(path.c_str(), "wbx");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

inline void linkDefault(const std::string& folder, const char* name) {
    const std::string target = dataFolder() + name, link = folder + name;
    unlink(link.c_str());
    if (symlink(target.c_str(), link.c_str()) != 0) std::abort();
}

// Items of the shipped configuration, with the given overrides of the paths.
inline void setItems(const std::string& folder, const std::string& pegs, const std::string& formFactors) {
    clearInputItems();
    setInputItem("data folder", folder.c_str());
    setInputItem("pegs file", pegs.c_str());
    setInputItem("pgs4form file", formFactors.c_str());
    setInputItem("global ecut", "0.7");
    setInputItem("global pcut", "0.01");
    setInputItem("nsplit", "1");
    setInputItem("rng seeds", "33 97");
}

// Silences the readers' plain output and installs the hooks.  Run once.
inline void installHooks() {
    if (!std::getenv("TESSUL_FUZZ_VERBOSE")) {
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    }
    gHostHooks.sink = quietSink;
    gHostHooks.handler = throwingHandler;
    gHostHooks.user = nullptr;
    gVerbosity = 0;
}

// A failure is acceptable only under one of the reader's identifiers
// (compared as prefixes, so "Tessul:spectrum:" covers its area).
inline void expectIdentifier(const Failure& f, std::initializer_list<const char*> allowed) {
    for (const char* prefix : allowed)
        if (f.identifier.compare(0, std::strlen(prefix), prefix) == 0) return;
    std::fprintf(stderr, "unexpected failure identifier '%s': %s\n", f.identifier.c_str(), f.text.c_str());
    std::abort();
}

// A condition every successful read must meet.
#define FUZZ_CHECK(cond)                                                                          \
    do {                                                                                          \
        if (!(cond)) {                                                                            \
            std::fprintf(stderr, "%s:%d: check failed after a successful read: %s\n", __FILE__, \
                         __LINE__, #cond);                                                        \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

}  // namespace fuzz
