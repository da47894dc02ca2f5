"""Writes the seed inputs of every fuzz target into OUT/<target>/: derived
from the shipped data files (so large seeds need not be kept twice) and from
small hand-made variants that reach the readers' less common paths."""

import struct
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "python" / "tessul" / "data" / "default"
SEPARATOR = b"\n@@RECORDS@@\n"


def pegs_seeds():
    lines = (DATA / "tessul.pegs4dat").read_text().splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines) if line.startswith(" MEDIUM=")]
    water_air = "".join(lines[: starts[2]])
    air_water = "".join(lines[starts[1] : starts[2]] + lines[: starts[1]])
    # A water block whose energy table is cut to 3 bins keeps the seed small:
    # the sizes line, six skipped lines and the seventh, then 14 parameters
    # and 16 numbers per bin.
    water = lines[: starts[1]]
    sizes = next(i for i, line in enumerate(water) if len(line.split()) == 7 and line.split()[0] == "0")
    numbers = " ".join("".join(water[sizes + 8 :]).split()[: 14 + 3 * 16])
    small = "".join(water[:sizes]) + " 0 0 0 3 0 0 0\n" + "".join(water[sizes + 1 : sizes + 8]) + numbers + "\n"
    air = "".join(lines[starts[1] : starts[2]])
    return {"water_air": water_air, "air_water": air_water, "small_water_air": small + air}


def hydrogen_pegs():
    """The shipped water block rewritten as a medium HYDRO of hydrogen alone
    (what the spin target reads its medium from)."""
    lines = (DATA / "tessul.pegs4dat").read_text().splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines) if line.startswith(" MEDIUM=")]
    block = [line for line in lines[: starts[1]] if not line.startswith(" ASYM=O ")]
    block[0] = block[0].replace(" MEDIUM=WATER", " MEDIUM=HYDRO", 1)
    block[1] = block[1].replace(" NE=  2", " NE=  1", 1)
    return "".join(block)


def split_phsp(data):
    """Header and record bytes of a phase space target input."""
    head, sep, records = data.partition(SEPARATOR)
    return head, records


def write(folder, name, data):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


def main(out):
    out = Path(out)
    for name, text in pegs_seeds().items():
        write(out / "pegs", name, text)
    for k, name in enumerate(["xcom_photo", "xcom_rayleigh", "xcom_pair", "xcom_triplet"]):
        write(out / "xsec", name, bytes([k]) + (DATA / f"{name}.data").read_bytes())
    write(out / "formfactor", "pgs4form", (DATA / "pgs4form.dat").read_bytes())
    write(out / "msnew", "msnew", (DATA / "msnew.data").read_bytes())
    # Record 0 and hydrogen's 64 records.
    write(out / "spin", "hydrogen", (DATA / "spinms.data").read_bytes()[: 1104 + 64 * 1104])
    write(out / "spectrum", "linac_6MV", (DATA / "linac_6MV.spectrum").read_bytes())
    write(out / "spectrum", "per_mev", "per MeV\n3 0.1 1\n1.0 2\n2.0 1.5\n6.0 0.25\n")
    write(out / "spectrum", "one_bin", "one\r\n1 0 0\r\n1.25 1\r\n")

    sys.path.insert(0, str(ROOT / "python"))
    from tessul.phsp import write_phsp

    with tempfile.TemporaryDirectory() as tmp:
        n = 6
        variants = {
            "all_stored": dict(
                x=np.zeros(n),
                y=np.ones(n),
                z=np.full(n, -5.0),
                u=np.full(n, 0.6),
                v=np.zeros(n),
                w=np.array([0.8, -0.8, 0.8, 0.8, -0.8, 0.8]),
                weight=np.ones(n),
            ),
            "constants_extras": dict(
                x=np.zeros(n),
                y=np.zeros(n),
                u=np.zeros(n),
                v=np.zeros(n),
                w=np.ones(n),
                constants={"z": -10.0, "weight": 1.0},
                extra_floats=np.zeros((n, 2)),
                extra_float_types=[0, 1],
                extra_longs=np.arange(n).reshape(n, 1),
                extra_long_types=[2],
            ),
        }
        for name, kw in variants.items():
            header, records = write_phsp(
                Path(tmp) / name,
                type=np.array([1, 2, 3, 1, 2, 1]),
                energy=np.linspace(0.5, 6, n),
                new_history=np.array([1, 0, 1, 1, 0, 1], dtype=bool),
                **kw,
            )
            write(out / "phsp", name, Path(header).read_bytes() + SEPARATOR + Path(records).read_bytes())
    write(
        out / "phsp",
        "commented",
        b"/* a block comment\n$FILE_TYPE: spans */\n$FILE_TYPE: // type\n0\n$BYTE_ORDER:\n1234\n"
        b"$CHECKSUM:\n13\n$RECORD_CONTENTS:\n0\n0\n0\n0\n0\n0\n0\n0\n0\n$RECORD_CONSTANT:\n0\n0\n0\n0\n0\n1\n1\n"
        b"$RECORD_LENGTH:\n5\n$ORIG_HISTORIES:\n2\n$PARTICLES:\n2\n"
        + SEPARATOR
        + struct.pack("<bf", 1, -1.0)
        + struct.pack("<bf", -2, 2.0)
        + b"xyz",
    )


if __name__ == "__main__":
    main(sys.argv[1])
