"""Continuous energy loss of the charged-particle steps against a numerical
integration of dT/ds = -rho S(T) over the same stopping-power table."""

import pytest
from _tessul import _testing as T
from scipy import integrate

import tessul


@pytest.fixture(scope="module")
def water():
    T.data_set_items(tessul.default_input_items())
    T.data_set_media(["WATER"])
    T.data_init_media()
    yield
    T.data_free()


@pytest.mark.parametrize("charge", [-1, 1])
@pytest.mark.parametrize("kinetic", [0.3, 5.0])
@pytest.mark.parametrize("fraction", [0.001, 0.05, 0.9])  # within the bin, across bins, near the range
@pytest.mark.parametrize("rho", [1.0, 0.3])
def test_energy_loss_follows_the_stopping_power(water, charge, kinetic, fraction, rho):
    _, range_ = T.transport_energy_loss(0, charge, rho, 1e-9, kinetic)
    t = fraction * range_
    loss, _ = T.transport_energy_loss(0, charge, rho, t, kinetic)
    solution = integrate.solve_ivp(
        lambda s, y: [-rho * T.transport_stopping_power(0, charge, y[0])], [0.0, t], [kinetic], rtol=1e-10, atol=1e-12
    )
    assert loss == pytest.approx(kinetic - solution.y[0, -1], rel=1e-5)


def test_path_beyond_the_range_leaves_the_cut_energy(water):
    kinetic = 1.0
    _, range_ = T.transport_energy_loss(0, -1, 1.0, 1e-9, kinetic)
    loss, _ = T.transport_energy_loss(0, -1, 1.0, 1.5 * range_, kinetic)
    # The particle keeps 0.99 of the production threshold and is absorbed.
    assert loss == pytest.approx(kinetic - 0.99 * T.data_medium(0)["aeKinetic"])
