"""The engine run context: the item-reading convention, the default hooks and
the Philox4x32-10 generator with its per-history streams."""

import subprocess
import sys

import _tessul
import numpy as np
import pytest

T = _tessul._testing
pytestmark = pytest.mark.fast
TWO32 = 2.0**32


# --- reading items -------------------------------------------------------------


@pytest.mark.parametrize(
    "text,kind,value",
    [
        ("0.7", "double", 0.7),
        ("  1.5e-2 \t", "double", 0.015),
        ("-4", "double", -4.0),
        (" 42 ", "int", 42),
        ("-3", "int", -3),
        (" /data/ my folder/\t", "path", b"/data/myfolder/"),
    ],
)
def test_item_reading_convention(text, kind, value):
    T.fake_run({"Item": text}, 0, None, [])
    assert T.read_item("Item", kind) == value
    assert T.read_item("item", kind) is None  # exact, case-sensitive keys


# A number item must be a number as a whole: these once read as 0 or as their
# leading digits without a word.
@pytest.mark.parametrize(
    "text,kind,identifier",
    [
        ("  1.5e-2xyz", "double", "notANumber"),
        ("none", "double", "notANumber"),
        ("", "double", "notANumber"),
        ("nan", "double", "notANumber"),
        ("1e999", "double", "notANumber"),
        ("0.5 MeV", "double", "notANumber"),
        (" 42.9", "int", "notAnInteger"),
        ("-3 4", "int", "notAnInteger"),
        ("abc", "int", "notAnInteger"),
        ("99999999999", "int", "notAnInteger"),
    ],
)
def test_item_that_is_not_a_number_is_refused(text, kind, identifier):
    T.fake_run({"Item": text}, 0, None, [])
    with pytest.raises(RuntimeError) as info:
        T.read_item("Item", kind)
    assert str(info.value).startswith(f"Tessul:input:{identifier}: The input item 'Item' is '{text}', which is not")


def run_python(code):
    return subprocess.run([sys.executable, "-c", "import _tessul\n" + code], capture_output=True, text=True, timeout=60)


def test_a_failure_outside_a_calculation_raises_and_the_process_goes_on():
    # The module installs its failure handler when loaded: a failure of an engine
    # piece called outside any calculation is a RuntimeError, not the end of the
    # process the standalone engine's default handler would bring.
    r = run_python(
        "try:\n    _tessul._testing.raw_fail('Tessul:x:y', 'the message', False)\n"
        "except RuntimeError as e:\n    print('raised', e)\nprint('after')"
    )
    assert (r.returncode, r.stdout, r.stderr) == (0, "raised Tessul:x:y: the message\nafter\n", "")


def test_a_returning_failure_handler_does_not_end_the_process():
    # The misbehaving host is told on standard error; the failure comes back as an exception.
    r = run_python(
        "try:\n    _tessul._testing.raw_fail('Tessul:x:y', 'the message', True)\n"
        "except RuntimeError as e:\n    print('raised', e)"
    )
    assert r.returncode == 0
    assert r.stdout == "raised Tessul:x:y: the message\n"
    assert (
        "Tessul: the host's failure handler returned, which it must not do. The message was: the message\n" in r.stderr
    )


# --- Philox4x32-10 -------------------------------------------------------------


def test_philox_known_answer():
    assert T.philox_block([0, 0, 0, 0], [0, 0]) == (0x6627E8D5, 0xE169C58D, 0xBC57AC4C, 0x9B00DBD8)


def to_words(draws):
    words = draws * TWO32 - 0.5
    assert np.array_equal(words, np.round(words))  # (u + 0.5) 2^-32 exactly
    return [int(w) for w in words]


@pytest.mark.parametrize("seeds,history", [((0, 0), 0), ((-1, 7), 3), ((12345, -99), 2**32 + 5)])
def test_history_stream_is_the_blocks_of_its_counter(seeds, history):
    key = [s & 0xFFFFFFFF for s in seeds]
    draws = T.history_draws(seeds[0], seeds[1], history, 1, 40, 1)  # blocks of more than one refill
    expect = []
    for block in range(10):  # the k-th block of history h has counter {k, 0, low(h), high(h)}
        expect += T.philox_block([block, 0, history & 0xFFFFFFFF, history >> 32], key)
    assert to_words(draws) == list(expect)
    assert 0.0 < draws.min() and draws.max() < 1.0


@pytest.mark.parametrize("stream", ["standard", "fast"])
def test_history_streams_do_not_depend_on_the_thread_count(stream):
    one = T.history_draws(5, 6, 1000, 64, 37, 1, stream)
    assert np.array_equal(one, T.history_draws(5, 6, 1000, 64, 37, 2, stream))
    assert np.array_equal(one, T.history_draws(5, 6, 1000, 64, 37, 8, stream))
    # nor on the histories run before on the same thread: history 1010 alone draws what it drew in the run
    assert np.array_equal(one.reshape(64, 37)[10], T.history_draws(5, 6, 1010, 1, 37, 1, stream))
    rows = one.reshape(64, 37)
    assert len({tuple(r) for r in rows}) == 64  # every history its own stream


def test_draws_are_uniform():
    # 20 000 draws of 100 histories: the bin counts of ten equal bins pass a chi-square test.
    draws = T.history_draws(1, 2, 0, 100, 200, 2)
    counts = np.histogram(draws, bins=10, range=(0, 1))[0]
    chi2 = ((counts - 2000.0) ** 2 / 2000.0).sum()
    assert chi2 < 27.9  # 99.9 % point of chi-square with 9 degrees of freedom
