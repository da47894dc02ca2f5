// Results: the dose influence matrix collected column by column into raw
// compressed-sparse-column vectors.
#include "binding.h"

void append_dij_column(uint32_t, uint32_t count, const int32_t* rows, const double* values, const double* variances,
                       void* user) {
    // Columns arrive in beamlet order, so the column index needs no storing.
    DijColumns& m = *static_cast<DijColumns*>(user);
    m.values.insert(m.values.end(), values, values + count);
    m.rows.insert(m.rows.end(), rows, rows + count);
    if (m.wantVariance) {
        if (variances != nullptr)
            m.variances.insert(m.variances.end(), variances, variances + count);
        else
            m.variances.insert(m.variances.end(), count, 0.0);
    }
    m.columnStarts.push_back(static_cast<int64_t>(m.values.size()));
}

int dij_progress_hook(double fraction, void* user) {
    return report_progress(static_cast<DijColumns*>(user)->progress, fraction);
}
