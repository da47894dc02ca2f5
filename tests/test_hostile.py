"""Hostile input, as a new user hands it over: every case runs in its own
process under a time limit (a hang is a failure, not a stuck suite), and must
end in a clear refusal that names what is wrong, or in a run that says what
went wrong with it.  The standard output of every case must be text."""

import json
import re
import subprocess
import sys
import textwrap

import pytest

# The child: small phantoms and sources, one call, its outcome as JSON.
CHILD = textwrap.dedent(
    r'''
    import json, os, sys
    import numpy as np, _tessul, tessul
    from tessul.phsp import write_phsp

    OUT, TMP = sys.argv[1], sys.argv[2]
    ITEMS = tessul.default_input_items()
    DATA = ITEMS["data folder"]

    def cube_args(density=1.0, material=1):
        shape = (4, 4, 4)
        d = density if isinstance(density, np.ndarray) else np.full(shape, float(density))
        return dict(density=np.asfortranarray(d), material=np.full(shape, material, dtype=np.int32, order="F"),
                    x_bounds=np.linspace(-2.0, 2.0, 5), y_bounds=np.linspace(-2.0, 2.0, 5),
                    z_bounds=np.linspace(0.0, 4.0, 5), materials=["WATER"])

    def beamlet_args(source=(0, 0, -100), corner=(-0.5, -0.5, 0), side1=(1, 0, 0), side2=(0, 1, 0)):
        row = lambda v: np.asfortranarray(np.array([v], dtype=float))
        return dict(i_beam=np.zeros(1, dtype=np.int32), source=row(source), corner=row(corner),
                    side1=row(side1), side2=row(side2))

    def phsp(n=40, energy=1.0, w=1.0, cut=None):
        """A phase space of n photons at (0, 0, -1) along +z (w = 1) or away (w = -1);
        `cut` keeps only that many bytes of the record file."""
        head, records = write_phsp(TMP + "/beam", type=np.ones(n, int), energy=np.full(n, float(energy)),
                                   x=np.zeros(n), y=np.zeros(n), z=np.full(n, -1.0),
                                   u=np.zeros(n), v=np.zeros(n), w=np.full(n, float(w)))
        if cut is not None:
            data = open(records, "rb").read()
            open(records, "wb").write(data[:cut])
        return dict(path=str(head), order=0, first=0, rotation=[1, 0, 0, 0, 1, 0, 0, 0, 1],
                    translation=[0, 0, 0])

    def data_copy(name, content):
        """The default data folder with one file replaced; returns its path (no trailing separator)."""
        folder = os.path.join(TMP, "data")
        os.makedirs(folder)
        for f in os.listdir(DATA):
            if f != name:
                os.symlink(os.path.join(DATA, f), os.path.join(folder, f))
        open(os.path.join(folder, name), "wb").write(content)
        return folder

    def run(kind, options=None, spectrum=None, items=None, density=1.0, material=1, beamlets=None, source=None,
            weights=None):
        it = {**ITEMS, **(items or {})}
        energies = spectrum or {"mono_energy": 1.0}
        common = dict(input_items=it, progress=None, verbosity=1)
        if kind == "cube":
            opt = dict(ssd=100.0, x_min=-1.0, x_max=1.0, y_min=-1.0, y_max=1.0, n_histories=200, n_batches=2,
                       charge=0, output_dose=True)
            opt.update(options or {})
            r = _tessul.calc_cube(**cube_args(density, material), options=opt, spectrum=energies, **common)
            return dict(histories=r[2], deposited=r[3], dose=float(np.sum(r[0])))
        if kind == "dij":
            opt = dict(n_histories=100, n_batches=2, charge=0, rel_dose_threshold=0.0, gaussian_source=False,
                       source_width=0.0, want_variance=False)
            opt.update(options or {})
            r = _tessul.calc_dij(**cube_args(density, material), **beamlet_args(**(beamlets or {})), options=opt,
                                 spectrum=energies, **common)
            return dict(entries=len(r[0]), columns=r[4], starts=[int(x) for x in r[2]])
        if kind == "forward":
            opt = dict(n_histories=200, n_batches=2, output_dose=True, charge=0, gaussian_source=False,
                       source_width=0.0)
            opt.update(options or {})
            r = _tessul.calc_forward(**cube_args(density, material), **beamlet_args(**(beamlets or {})),
                                     weights=np.ones(1) if weights is None else weights, options=opt,
                                     spectrum=energies, collimator=None, **common)
            return dict(completed=r[2], histories=r[3], deposited=r[7], dose=float(np.sum(r[0])))
        if kind == "phsp":
            opt = dict(n_histories=200, n_batches=2, output_dose=True)
            opt.update(options or {})
            r = _tessul.calc_forward_phsp(**cube_args(density, material), phsp=source or phsp(), options=opt,
                                          collimator=None, **common)
            return dict(completed=r[2], histories=r[3], entered=r[4], deposited=r[6], dose=float(np.sum(r[0])))
        if kind == "radial":
            opt = dict(n_histories=200, n_batches=2, output_dose=True, charge=0)
            opt.update(options or {})
            src = source or dict(kind=0, ssd=100.0, field_radius=0.0, spot_sigma=0.0, divergence_sigma=0.0,
                                 correlation=0.0)
            r = _tessul.calc_radial(np.array([0.0, 1.0, 2.0]), np.array([0.0, 2.0, 4.0]), "WATER", float(density),
                                    src, opt, it, energies, None, None, 1)
            return dict(completed=r[2], histories=r[3], entered=r[4], deposited=r[6], dose=float(np.sum(r[0])))
        raise AssertionError(kind)

    *setup, last = open(sys.argv[3]).read().strip().split("\n")
    try:
        exec("\n".join(setup))
        outcome = dict(result=eval(last))
    except Exception as e:
        outcome = dict(error=type(e).__name__, message=str(e))
    sys.stdout.flush()
    open(OUT, "w").write(json.dumps(outcome))
    '''
)

# The shipped medium file with water's density made 0 (the rest intact).
DAMAGED_PEGS = (
    "p = TMP + '/water.pegs4dat'\n"
    "text = open(ITEMS['pegs file']).read()\n"
    "open(p, 'w').write(text.replace('RHO= 1.000000000E+00', 'RHO= 0.000000000E+00', 1))\n"
    "run('cube', items={'pegs file': p})"
)


def refused(error, pattern):
    return dict(error=error, pattern=pattern)


def warned(pattern, **result):
    return dict(stdout=pattern, result=result)


# id: (expression evaluated in the child, expected outcome).  ValueError
# comes from the module's argument checks, RuntimeError "Tessul:..." from the
# engine's; RuntimeError without an identifier from option conversions.
CASES = {
    # charge outside -1, 0, 1 (charge 5 once hung for good)
    "charge 5, cube": ("run('cube', options={'charge': 5})", refused("ValueError", r"^charge must be -1 .* got 5$")),
    "charge -2, forward": ("run('forward', options={'charge': -2})", refused("ValueError", r"^charge must be .* -2")),
    "charge 2, dij": ("run('dij', options={'charge': 2})", refused("ValueError", r"^charge must be .* got 2")),
    "charge 3, radial pencil": (
        "run('radial', options={'charge': 3})",
        refused("RuntimeError", r"^Tessul:pencil:badCharge: The beam has charge 3; Tessul transports photons"),
    ),
    # history counts
    "n_histories 0, cube": ("run('cube', options={'n_histories': 0})", refused("ValueError", r"^n_histories must")),
    "n_histories -5, forward": (
        "run('forward', options={'n_histories': -5})",
        refused("ValueError", r"^n_histories must be at least 1, got -5$"),
    ),
    "n_histories 0, dij": ("run('dij', options={'n_histories': 0})", refused("ValueError", r"^n_histories must")),
    "n_histories -1, phsp": ("run('phsp', options={'n_histories': -1})", refused("ValueError", r"^n_histories must")),
    "n_histories 0, radial": ("run('radial', options={'n_histories': 0})", refused("ValueError", r"^n_histories")),
    # option values of the wrong kind name the option
    "n_histories 2**40": (
        "run('cube', options={'n_histories': 2**40})",
        refused("RuntimeError", r"^'n_histories' must be an int from -2147483648 to 2147483647 .*got 1099511627776 "),
    ),
    "n_histories 1500.0": (
        "run('forward', options={'n_histories': 1500.0})",
        refused("RuntimeError", r"^'n_histories' must be an int .*got 1500\.0 \(float\)$"),
    ),
    "n_histories '2000'": (
        "run('dij', options={'n_histories': '2000'})",
        refused("RuntimeError", r"^'n_histories' must be an int .*got '2000' \(str\)$"),
    ),
    "output_dose 1": (
        "run('phsp', options={'output_dose': 1})",
        refused("RuntimeError", r"^'output_dose' must be True"),
    ),
    "spectrum not a dict": ("run('radial', spectrum=[1.0])", refused("RuntimeError", r"^'spectrum' must be a dict")),
    # fields
    "field x_min > x_max": (
        "run('cube', options={'x_min': 1.0, 'x_max': -1.0})",
        refused("ValueError", r"^the field needs x_min < x_max and y_min < y_max, got x 1 to -1 cm"),
    ),
    "field of zero width": (
        "run('cube', options={'y_min': 0.5, 'y_max': 0.5})",
        refused("ValueError", r"y_min < y_max"),
    ),
    "field beside the phantom": (
        "run('cube', options={'x_min': 5.0, 'x_max': 7.0})",
        refused(
            "ValueError", r"^the field x 5 to 7 cm, y -1 to 1 cm lies outside the phantom's front face \(x -2 to 2"
        ),
    ),
    # energies above the data (keV typed for MeV)
    "mono energy 100 MeV, cube": (
        "run('cube', spectrum={'mono_energy': 100.0})",
        refused(
            "RuntimeError", r"^Tessul:spectrum:energyOutOfRange: The source's monoenergetic energy is 100 MeV, above"
        ),
    ),
    "mono energy 1000 MeV, dij": (
        "run('dij', spectrum={'mono_energy': 1000.0})",
        refused("RuntimeError", r"^Tessul:spectrum:energyOutOfRange: .* medium WATER"),
    ),
    "spectrum edge at 80 MeV, forward": (
        "run('forward', spectrum={'energy': np.array([1.0, 80.0]), 'fluence': np.ones(2), 'e_min': 0.1, 'mode': 0})",
        refused("RuntimeError", r"^Tessul:spectrum:energyOutOfRange: The source's highest energy is 80 MeV"),
    ),
    "spectrum file in keV, cube": (
        "from tessul.data.spectra import write_spectrum_file\n"
        "write_spectrum_file(TMP + '/kev.spectrum', 'keV', np.array([500.0, 1000.0, 6000.0]), np.ones(3), 10.0)\n"
        "run('cube', spectrum={'file': TMP + '/kev.spectrum'})",
        refused("RuntimeError", r"^Tessul:spectrum:energyOutOfRange: The source's highest energy is 6000 MeV"),
    ),
    "electron of 60 MeV, radial": (
        "run('radial', options={'charge': -1}, spectrum={'mono_energy': 60.0})",
        refused("RuntimeError", r"^Tessul:spectrum:energyOutOfRange: .*electron and positron \(kinetic energy\)"),
    ),
    "phase space particles above the data": (
        "run('phsp', source=phsp(energy=70.0))",
        warned(
            r"Warning: 40 of the 40 particles of phase space .*beam\.IAEAheader are above the energy range",
            completed=True,
        ),
    ),
    # densities
    "density 1e30 in one voxel": (
        "run('cube', density=np.where(np.arange(64).reshape(4, 4, 4) == 21, 1e30, 1.0))",
        refused("ValueError", r"^density of voxel \(1, 1, 1\) is 1e\+30 g/cm3; .* at most 25"),
    ),
    "density 1000 everywhere": (
        "run('forward', density=1000.0)",
        refused("ValueError", r"^density of voxel \(0, 0, 0\) is 1000"),
    ),
    "cylinder density 1000": (
        "run('radial', density=1000.0)",
        refused("ValueError", r"^the cylinder's density is 1000"),
    ),
    # input items that are not numbers, nsplit
    "global ecut 'abc'": (
        "run('cube', items={'global ecut': 'abc'})",
        refused("RuntimeError", r"^Tessul:input:notANumber: The input item 'global ecut' is 'abc', which is not"),
    ),
    "rng seeds '5 6 junk'": (
        "run('forward', items={'rng seeds': '5 6 junk'})",
        refused("RuntimeError", r"^Tessul:input:badRngSeeds: Could not parse two integers from 'rng seeds'\.$"),
    ),
    "rng seeds '5 6.0'": (
        "run('radial', items={'rng seeds': '5 6.0'})",
        refused("RuntimeError", r"^Tessul:input:badRngSeeds: "),
    ),
    "nsplit 0": (
        "run('cube', items={'nsplit': 0})",
        refused("RuntimeError", r"^Tessul:initVrt: The input item 'nsplit' is 0"),
    ),
    "nsplit -3": (
        "run('forward', items={'nsplit': -3})",
        refused("RuntimeError", r"^Tessul:initVrt: .*'nsplit' is -3"),
    ),
    # nothing reaches the phantom: said, and the totals show it
    "beamlet beside the phantom, forward": (
        "run('forward', beamlets=dict(source=(30, 0, -100), corner=(29.5, -0.5, 0)))",
        warned(r"Warning: no history reached the phantom \(200 histories\)", completed=True, deposited=0.0, dose=0.0),
    ),
    "beamlet beside the phantom, dij": (
        "run('dij', beamlets=dict(source=(30, 0, -100), corner=(29.5, -0.5, 0)))",
        warned(r"Warning: no beamlet deposited dose in the phantom; all 1 columns are empty", entries=0, columns=1),
    ),
    "all vacuum, cube": (
        "run('cube', material=0)",
        warned(r"Warning: no history deposited energy in the phantom \(200 histories\)", deposited=0.0, dose=0.0),
    ),
    "all vacuum, forward": (
        "run('forward', material=0)",
        warned(r"Warning: the 200 histories that reached the phantom deposited no energy", deposited=0.0, dose=0.0),
    ),
    "phase space aimed away": (
        "run('phsp', source=phsp(w=-1.0))",
        warned(r"Warning: no history reached the phantom", completed=True, entered=0, dose=0.0),
    ),
    # data files
    "spin data file of random bytes": (
        "run('cube', items={'data folder': data_copy('spinms.data', np.random.default_rng(5).bytes(80000))})",
        refused("RuntimeError", r"^Tessul:initSpinData: The file .*/data/spinms\.data is not a spin data file"),
    ),
    "damaged medium file": (
        DAMAGED_PEGS,
        refused(
            "RuntimeError",
            r"^Tessul:initMediaData: .* the pegs file .*/water\.pegs4dat: WATER \(its density is not a finite positive",
        ),
    ),
    "medium file missing": (
        "run('dij', items={'pegs file': TMP + '/gone.pegs4dat'})",
        refused(
            "RuntimeError",
            r"^Tessul:readPegsFile: Unable to open file: .*/gone\.pegs4dat \(No such file or directory\)$",
        ),
    ),
    "spectrum file missing, dij": (
        "run('dij', spectrum={'file': TMP + '/gone.spectrum'})",
        refused(
            "RuntimeError",
            r"^Tessul:spectrum:openFailed: Unable to open spectrum file: .*/gone\.spectrum "
            r"\(No such file or directory\)$",
        ),
    ),
    "spectrum file is a folder, forward": (
        "run('forward', spectrum={'file': TMP})",
        refused("RuntimeError", r"^Tessul:spectrum:openFailed: Unable to read spectrum file: .* \(Is a directory\)$"),
    ),
    # decimal commas: counts of "0,5" were once read as 0, and "2,5" as 2
    "spectrum file with decimal commas, cube": (
        "open(TMP + '/comma.spectrum', 'w').write('6 MV\\n2 0.25 0\\n1.0 0,5\\n2.0 0,5\\n')\n"
        "run('cube', spectrum={'file': TMP + '/comma.spectrum'})",
        refused(
            "RuntimeError",
            r"^Tessul:spectrum:parseFailed: Could not read bin 1 of the 2 announced by spectrum file "
            r".*/comma\.spectrum: line 3 holds '1\.0 0,5'\.$",
        ),
    ),
    "data folder without separator": (
        "run('cube', items={'data folder': DATA.rstrip('/')})",
        warned(r"", histories=200),
    ),
    "truncated phase space": (
        "run('phsp', source=phsp(n=40, cut=20 * 29 + 7))",
        refused(
            "RuntimeError",
            r"^Tessul:phsp:truncated: Phase space file .*beam\.IAEAphsp holds 20 particles of 29 bytes, and its "
            r"header announces 40",
        ),
    ),
    # degenerate beamlets
    "beamlet target is its source": (
        "run('forward', beamlets=dict(source=(0, 0, 0), corner=(-0.5, -0.5, 0)))",
        refused(
            "RuntimeError", r"^Tessul:forward:invalidSourceGeometry: Beamlet 1: its source point .* lies in the plane"
        ),
    ),
    "beamlet of zero area, dij": (
        "run('dij', beamlets=dict(side2=(2, 0, 0)))",
        refused("RuntimeError", r"^Tessul:dij:invalidSourceGeometry: Beamlet 1 has sides .* which span no area"),
    ),
}


@pytest.mark.parametrize("code, expect", CASES.values(), ids=CASES.keys())
def test_hostile_input(tmp_path, code, expect):
    (tmp_path / "case.py").write_text(code)
    child = subprocess.run(
        [sys.executable, "-c", CHILD, str(tmp_path / "out.json"), str(tmp_path), str(tmp_path / "case.py")],
        capture_output=True,
        timeout=120,  # hang guard: every case ends in well under a second
    )
    stdout = child.stdout.decode("utf-8")  # text, whatever the files held
    assert child.returncode == 0, child.stderr.decode(errors="replace")
    outcome = json.loads((tmp_path / "out.json").read_text())
    if "error" in expect:
        assert "error" in outcome, outcome
        assert outcome["error"] == expect["error"], outcome
        assert re.search(expect["pattern"], outcome["message"]), outcome["message"]
    else:
        assert "result" in outcome, outcome
        assert re.search(expect["stdout"], stdout), stdout[-2000:]
        for key, value in expect["result"].items():
            assert outcome["result"][key] == value, (key, outcome["result"])


def test_phase_space_of_whole_records_with_a_trailing_piece_still_runs(tmp_path):
    """A partial record after all the announced ones is no truncation: a warning, and the run goes on."""
    code = "source = phsp(n=40)\nopen(TMP + '/beam.IAEAphsp', 'ab').write(b'x' * 5)\nrun('phsp', source=source)"
    (tmp_path / "case.py").write_text(code)
    child = subprocess.run(
        [sys.executable, "-c", CHILD, str(tmp_path / "out.json"), str(tmp_path), str(tmp_path / "case.py")],
        capture_output=True,
        timeout=120,
    )
    outcome = json.loads((tmp_path / "out.json").read_text())
    assert outcome.get("result", {}).get("completed") is True, outcome
    assert "ends in the middle of a record, 5 bytes into one of 29" in child.stdout.decode()
