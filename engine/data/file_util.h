// Small helpers shared by the data-file readers.
#pragma once

#include <cstdio>
#include <memory>

#include "data.h"

constexpr int MXPATH = 288;  // data-file path, bytes with the NUL (folder value + file name)

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
// An open data file; closed when it goes out of scope (also when a failure unwinds).
using DataFile = std::unique_ptr<std::FILE, FileCloser>;

// Builds "<data folder>/<fileName>" from the "data folder" item with its white
// space removed (the separator is added when the folder does not end in one);
// fails under `identifier` when the item is missing.
void dataFolderPath(const char* identifier, const char* fileName, char path[MXPATH]);

// Builds the slope/intercept bins of a table on a grid uniform in ln E from its
// values v[0 .. n-1] at the grid points g = 1 .. n (ln E_g = (g - offset)/scale):
// bin g - 2 is the line through points g - 1 and g; bin n - 1 repeats bin n - 2.
// `bins` receives 2n doubles (slope, intercept per bin).
void binsFromPoints(const double* v, int n, double offset, double scale, double* bins);
