"""Analog (collision-by-collision) electron transport in water with the engine's elastic cross
section: the screened Rutherford law with the mean number of collisions per cm and the screening
parameter the engine derives from its data (b_c, chi_cc, the screening and electron-electron
corrections; use a spin-free data set so that no rejection function applies), continuous energy
loss from the engine's stopping-power table.  The reference for the condensed-history step and
for whole depth-dose curves in continuous-slowing-down mode."""

from __future__ import annotations

import math

import numpy as np

RM = 0.5109989461


class WaterElastic:
    """Elastic and stopping-power data of medium 0 as the engine has set them up (call after
    _testing.data_init_media)."""

    def __init__(self) -> None:
        from _tessul import _testing as T  # noqa: PLC0415

        self.bc = T.data_table("moliereBc")[0]
        self.chicc = T.data_table("moliereChiCc")[0]
        self.scale = T.data_table("eGridScale")[0]
        self.offset = T.data_table("eGridOffset")[0]
        self.nbins = T.data_medium(0)["meke"] - 1
        self.tabs = {n: np.asarray(T.data_table(n)) for n in ("eScreenCorr", "bcMollerCorr", "eStopPower")}

    def table(self, name: str, t: np.ndarray) -> np.ndarray:
        lnt = np.log(t)
        k = np.clip((self.scale * lnt + self.offset).astype(int) - 1, 0, self.nbins - 1)
        a = self.tabs[name]
        return a[2 * k] * lnt + a[2 * k + 1]

    def collisions(self, t: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """(mean number of elastic collisions per cm, screening parameter) at kinetic energy t."""
        t = np.asarray(t, dtype=float)
        p2 = t * (t + 2 * RM)
        beta2 = p2 / (p2 + RM * RM)
        eta = self.table("eScreenCorr", t)
        chi = self.chicc / (4 * p2 * self.bc) * eta
        lam = self.bc / beta2 / (eta * (1 + chi)) * self.table("bcMollerCorr", t)
        return lam, chi

    def stopping(self, t: np.ndarray) -> np.ndarray:
        return self.table("eStopPower", np.asarray(t, dtype=float))


def _deflect(u, v, w, chi, rng):
    """New directions after one screened Rutherford collision each."""
    r = rng.random(chi.size)
    return rotate(u, v, w, 1 - 2 * chi * r / (1 - r + chi), rng)


def rotate(u, v, w, c, rng):
    """Directions (u, v, w) turned by polar angles of cosine c and uniform azimuths."""
    tau = 1 - c
    s = np.sqrt(np.maximum(tau * (2 - tau), 0.0))
    phi = 2 * math.pi * rng.random(c.size)
    cp, sp = np.cos(phi), np.sin(phi)
    st = np.sqrt(np.maximum(1 - w * w, 0.0))
    axis = st < 1e-12
    sts = np.where(axis, 1.0, st)
    nu = np.where(axis, s * cp, c * u + s * (u * w * cp - v * sp) / sts)
    nv = np.where(axis, s * sp, c * v + s * (v * w * cp + u * sp) / sts)
    nw = np.where(axis, c * w, c * w - s * cp * st)
    n = np.sqrt(nu * nu + nv * nv + nw * nw)
    return nu / n, nv / n, nw / n


def analog_step(data: WaterElastic, t0: float, path: float, de: float, n: int, seed: int = 1):
    """End positions and directions of n electrons starting at the origin along +z after a path
    `path` (cm) over which they lose `de` MeV at a constant rate."""
    rng = np.random.default_rng(seed)
    s_rate = de / path
    lam_max = 1.0001 * max(data.collisions(t0)[0], data.collisions(t0 - de)[0])
    pos = np.zeros((n, 3))
    u, v, w = np.zeros(n), np.zeros(n), np.ones(n)
    s = np.zeros(n)
    alive = np.arange(n)
    while alive.size:
        fl = rng.exponential(1.0 / lam_max, alive.size)
        done = s[alive] + fl >= path
        step = np.where(done, path - s[alive], fl)
        pos[alive] += np.stack([u[alive], v[alive], w[alive]], 1) * step[:, None]
        s[alive] += step
        a = alive[~done]
        lam, chi = data.collisions(t0 - s_rate * s[a])
        real = rng.random(a.size) * lam_max < lam  # fictitious collisions of the majorant
        b, chi = a[real], chi[real]
        u[b], v[b], w[b] = _deflect(u[b], v[b], w[b], chi, rng)
        alive = a
    return pos, np.stack([u, v, w], 1)


def analog_depth_dose(data: WaterElastic, t0: float, n: int, depth: float, dz: float, t_cut: float, seed: int = 1):
    """Depth dose (MeV/cm per electron) of a broad parallel beam in continuous slowing down:
    energy lost along each free flight is deposited at its midpoint, an electron below t_cut
    deposits the rest where it is, one leaving through the front face is lost."""
    rng = np.random.default_rng(seed)
    nb = int(round(depth / dz))
    dose = np.zeros(nb)
    z = np.zeros(n)
    u, v, w = np.zeros(n), np.zeros(n), np.ones(n)
    e = np.full(n, t0)
    alive = np.arange(n)
    while alive.size:
        t = e[alive]
        lam, chi = data.collisions(t)
        sp = data.stopping(t)
        ell = rng.exponential(1.0, alive.size) / lam
        loss = sp * ell
        last = t - loss <= t_cut
        ell = np.where(last, (t - t_cut) / sp, ell)
        bins = np.floor((z[alive] + 0.5 * ell * w[alive]) / dz).astype(int)
        ok = (bins >= 0) & (bins < nb)
        np.add.at(dose, bins[ok], np.where(last, t, loss)[ok])
        z[alive] += ell * w[alive]
        e[alive] = t - loss
        keep = ~(last | (z[alive] < 0))
        a = alive[keep]
        u[a], v[a], w[a] = _deflect(u[a], v[a], w[a], chi[keep], rng)
        alive = a
    return (np.arange(nb) + 0.5) * dz, dose / dz / n
