#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes colour/WeightTables.cpp from the CSV files beside this script (run it from anywhere after a
# change to them): the tables are data, kept here as their sources gave them, and compiled in so that a
# reading's colour needs no file at run time.
import csv
import os

here = os.path.dirname(os.path.abspath(__file__))


def rows(name):
    with open(os.path.join(here, name), newline="") as f:
        return list(csv.DictReader(f))


tables = []  # (kind, illuminant, observer, white, [(x, y, z)] at 360..780)
whites = {(r["illuminant"], r["observer_deg"]): r for r in rows("astm_e308_table5_white_points.csv")}
t5 = {}
for r in rows("astm_e308_table5_10nm_360_780.csv"):
    t5.setdefault((r["illuminant"], r["observer_deg"]), []).append(r)
for key, rs in t5.items():
    assert [int(r["wavelength_nm"]) for r in rs] == list(range(360, 781, 10)), key
    w = whites[key]
    tables.append(("Table5", key[0], key[1], (w["white_X"], w["white_Y"], w["white_Z"]),
                   [(r["Wx"], r["Wy"], r["Wz"]) for r in rs]))
t6 = {}
for r in rows("e2022_table6_10nm_360_780.csv"):
    t6.setdefault((r["illuminant"], r["observer_deg"]), []).append(r)
for key, rs in t6.items():
    assert [int(r["wavelength_nm"]) for r in rs] == list(range(360, 781, 10)), key
    # These weights are normalised to a sum of 100 for Y; their white is their column sums.
    sums = tuple("%.4f" % sum(float(r[c]) for r in rs) for c in ("Wx", "Wy", "Wz"))
    tables.append(("Table6", key[0], key[1], sums, [(r["Wx"], r["Wy"], r["Wz"]) for r in rs]))

out = []
out.append("// SPDX-License-Identifier: MIT")
out.append("// Written by colour/data/make_weight_tables.py from the CSV files in colour/data; do not edit by hand.")
out.append('#include "colour/WeightTables.h"')
out.append("")
out.append("namespace drav::colour {")
out.append("")
out.append("namespace {")
out.append("")
out.append("// clang-format off")
for i, (kind, ill, obs, white, ws) in enumerate(tables):
    out.append("constexpr WeightRow k%s_%s_%s[kWeightRows] = {" % (kind, ill, obs))
    for x, y, z in ws:
        out.append("    {%s, %s, %s}," % (x, y, z))
    out.append("};")
out.append("// clang-format on")
out.append("")
out.append("} // namespace")
out.append("")
out.append("std::span<const WeightTable> WeightTables()")
out.append("{")
out.append("    static constexpr WeightTable tables[] = {")
for kind, ill, obs, white, ws in tables:
    out.append("        {Weighting::%s, u\"%s\", %s, {%s, %s, %s}, k%s_%s_%s}," %
               (kind, ill, obs, white[0], white[1], white[2], kind, ill, obs))
out.append("    };")
out.append("    return tables;")
out.append("}")
out.append("")
out.append("} // namespace drav::colour")
with open(os.path.join(here, "..", "WeightTables.cpp"), "w") as f:
    f.write("\n".join(out) + "\n")
