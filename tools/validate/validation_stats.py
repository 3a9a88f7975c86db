"""The statistics of the packet-radio validation, in plain Python: the
two-sample Kolmogorov-Smirnov distance, the total variation distance of two
distributions, Welch's t test, the two-proportion binomial test, the
Benjamini-Hochberg step-up procedure, and the rule that turns a difference
into a verdict.

Every function takes plain lists or dicts and returns plain numbers; none
draws random numbers, so a verdict depends only on the runs it is given.
"""
import bisect
import math

PASS, FAIL, UNDECIDED = "pass", "FAIL", "undecided"

# A difference below this fraction of a gate's bound is no difference: the
# seeds of the bit model may agree with each other even closer than that,
# and comparing with them would fail a statistic that agrees to 0.03 %.
NEGLIGIBLE = 0.1
# How much larger than the bit model's own seed-to-seed difference the packet
# model's difference may be.
SPREAD_FACTOR = 1.5


def verdict(d, dbb, bound, noise=0.0):
    """PASS, FAIL or UNDECIDED for a statistic whose packet-vs-bit difference is `d`,
    whose bit-vs-bit difference (other seeds) is `dbb`, and whose gate is `bound`.

    - d below a tenth of the bound: PASS (no difference);
    - the bit model's own difference above the bound, and d no larger than 1.5 times
      it: UNDECIDED (these seeds cannot tell);
    - d beyond the bound but within `noise`, the sampling error of the difference
      (a 95 % half-width), which then exceeds the bound: UNDECIDED too. The bit
      model's two seed sets can agree by chance far closer than that error, so a
      small `dbb` alone does not show that the seeds are enough to tell;
    - d within the bound and no larger than 1.5 times the bit model's own difference,
      which is never taken below `noise` (the sampling error of the difference): PASS;
    - else FAIL.
    """
    if d <= NEGLIGIBLE * bound:
        return PASS
    if dbb > bound and d <= SPREAD_FACTOR * dbb:
        return UNDECIDED
    if d > bound and d <= noise:
        return UNDECIDED
    if d <= bound and d <= SPREAD_FACTOR * max(dbb, noise):
        return PASS
    return FAIL


def mean(xs):
    return math.fsum(xs) / len(xs) if xs else 0.0


def variance(xs):
    """The sample variance (n - 1); 0 for fewer than two values."""
    if len(xs) < 2:
        return 0.0
    m = mean(xs)
    return math.fsum((x - m) ** 2 for x in xs) / (len(xs) - 1)


def standard_error(a, b):
    """The standard error of mean(a) - mean(b) for independent samples."""
    return math.sqrt((variance(a) / len(a) if a else 0.0) + (variance(b) / len(b) if b else 0.0))


# -- distributions --------------------------------------------------------------

def ks_distance(a, b):
    """The two-sample Kolmogorov-Smirnov distance: the largest gap between the two
    empirical distribution functions (ties are stepped over together)."""
    if not a or not b:
        return 0.0 if not a and not b else 1.0
    xs, ys = sorted(a), sorted(b)
    i = j = 0
    d = 0.0
    while i < len(xs) and j < len(ys):
        v = min(xs[i], ys[j])
        while i < len(xs) and xs[i] == v:
            i += 1
        while j < len(ys) and ys[j] == v:
            j += 1
        d = max(d, abs(i / len(xs) - j / len(ys)))
    return d


def ks_critical(n, m, alpha=0.05):
    """The asymptotic critical KS distance at level `alpha` for samples of n and m."""
    if n == 0 or m == 0:
        return math.inf
    return math.sqrt(-0.5 * math.log(alpha / 2)) * math.sqrt((n + m) / (n * m))


def ks_critical_clustered(runs_a, runs_b, alpha=0.05):
    """The critical KS distance at level `alpha` for two samples pooled from runs (a list
    of values per run), whose values are not independent: the sends of one run share its
    timing, so the pooled distribution function varies from one set of runs to another
    by more than its binomial error. Each side's sample size is divided by its design
    effect, the variance of its pooled distribution function taken over its runs
    against the binomial F(1 - F) / n, averaged over the pooled sample's twentieths
    and never below 1; with fewer than two runs a side the values count as independent."""
    n, m = sum(len(r) for r in runs_a), sum(len(r) for r in runs_b)
    if n == 0 or m == 0:
        return math.inf
    pooled = sorted(x for runs in (runs_a, runs_b) for r in runs for x in r)
    points = [pooled[min(len(pooled) - 1, (len(pooled) * k) // 20)] for k in range(1, 20)]
    return ks_critical(n / _design_effect(runs_a, points), m / _design_effect(runs_b, points), alpha)


def _design_effect(runs, points):
    runs = [sorted(r) for r in runs if r]
    if len(runs) < 2:
        return 1.0
    totals = [len(r) for r in runs]
    whole = sum(totals)
    effects = []
    for x in points:
        below = [bisect.bisect_right(r, x) for r in runs]
        f = sum(below) / whole
        if not 0.0 < f < 1.0:
            continue
        clustered = len(runs) / (len(runs) - 1) * math.fsum((c - f * t) ** 2 for c, t in zip(below, totals)) / (
            whole * whole)
        effects.append(clustered / (f * (1 - f) / whole))
    return max(1.0, math.fsum(effects) / len(effects)) if effects else 1.0


def _normalised(counts):
    total = math.fsum(counts.values())
    return {k: v / total for k, v in counts.items()} if total else {}


def total_variation(p, q):
    """Half the L1 distance of two distributions given as {value: count or weight}."""
    p, q = _normalised(p), _normalised(q)
    if not p or not q:
        return 0.0 if not p and not q else 1.0
    return 0.5 * math.fsum(abs(p.get(k, 0.0) - q.get(k, 0.0)) for k in set(p) | set(q))


def total_variation_noise(p, q):
    """About the total variation that sampling alone gives between two samples of one
    distribution: half the sum over values of the mean absolute difference of two
    normal proportions, sqrt(2/pi) times their standard error."""
    n, m = math.fsum(p.values()), math.fsum(q.values())
    if not n or not m:
        return math.inf
    pooled = _normalised({k: p.get(k, 0) + q.get(k, 0) for k in set(p) | set(q)})
    scale = math.sqrt(1 / n + 1 / m) * math.sqrt(2 / math.pi)
    return 0.5 * math.fsum(math.sqrt(f * (1 - f)) * scale for f in pooled.values())


def _pooled_share_variance(runs, key):
    """The variance of the pooled share of `key` over `runs` (count dicts, one a run),
    taken from the runs' own spread: the motes of one run share its tree, so they are
    not independent draws, and the spread between runs is what the pooled share
    varies by (the ratio estimator's variance over clusters)."""
    totals = [math.fsum(r.values()) for r in runs]
    whole = math.fsum(totals)
    if len(runs) < 2 or not whole:
        return 0.0
    share = math.fsum(r.get(key, 0) for r in runs) / whole
    spread = math.fsum((r.get(key, 0) - share * n) ** 2 for r, n in zip(runs, totals))
    return len(runs) / (len(runs) - 1) * spread / (whole * whole)


def total_variation_half_width(runs_p, runs_q, z=1.645):
    """About the 95th percentile of the total variation that sampling alone gives between
    the pooled distributions of two sets of runs of one distribution (`runs_p`,
    `runs_q`: a count dict per run). Each value's share differs by a normal error of
    variance the sum of the two sides' pooled-share variances, each the larger of the
    runs' own spread (_pooled_share_variance) and the multinomial f(1 - f) / n; half
    the sum of their absolute values has mean sqrt(2/pi) / 2 times the sum of the
    errors' deviations, and the percentile adds z of its deviation (the values taken
    as independent)."""
    p, q = {}, {}
    for runs, pooled in ((runs_p, p), (runs_q, q)):
        for r in runs:
            for k, c in r.items():
                pooled[k] = pooled.get(k, 0) + c
    n, m = math.fsum(p.values()), math.fsum(q.values())
    if not n or not m:
        return math.inf
    both = _normalised({k: p.get(k, 0) + q.get(k, 0) for k in set(p) | set(q)})
    sigmas = []
    for k, f in both.items():
        multinomial = f * (1 - f) * (1 / n + 1 / m)
        clustered = _pooled_share_variance(runs_p, k) + _pooled_share_variance(runs_q, k)
        sigmas.append(math.sqrt(max(multinomial, clustered)))
    mean = 0.5 * math.sqrt(2 / math.pi) * math.fsum(sigmas)
    deviation = 0.5 * math.sqrt((1 - 2 / math.pi) * math.fsum(s * s for s in sigmas))
    return mean + z * deviation


# -- tests ------------------------------------------------------------------------

def _betacf(a, b, x):
    """The continued fraction of the incomplete beta function (modified Lentz)."""
    tiny, eps = 1e-300, 3e-16
    qab, qap, qam = a + b, a + 1.0, a - 1.0
    c, d = 1.0, 1.0 - qab * x / qap
    d = 1.0 / (d if abs(d) > tiny else tiny)
    h = d
    for m in range(1, 10000):
        m2 = 2 * m
        aa = m * (b - m) * x / ((qam + m2) * (a + m2))
        d = 1.0 + aa * d
        d = 1.0 / (d if abs(d) > tiny else tiny)
        c = 1.0 + aa / c
        c = c if abs(c) > tiny else tiny
        h *= d * c
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2))
        d = 1.0 + aa * d
        d = 1.0 / (d if abs(d) > tiny else tiny)
        c = 1.0 + aa / c
        c = c if abs(c) > tiny else tiny
        delta = d * c
        h *= delta
        if abs(delta - 1.0) < eps:
            break
    return h


def betainc(a, b, x):
    """The regularised incomplete beta function I_x(a, b)."""
    if not 0.0 <= x <= 1.0:
        raise ValueError(f"the incomplete beta function takes x in [0, 1], not {x}")
    if x in (0.0, 1.0):
        return x
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b) + a * math.log(x) + b * math.log1p(-x))
    if x < (a + 1) / (a + b + 2):
        return front * _betacf(a, b, x) / a
    return 1.0 - front * _betacf(b, a, 1.0 - x) / b


def t_two_sided(t, df):
    """P(|T| >= |t|) for Student's t with `df` degrees of freedom (df may be fractional)."""
    if df <= 0:
        raise ValueError(f"Student's t needs positive degrees of freedom, not {df}")
    if math.isinf(t):
        return 0.0
    return betainc(df / 2.0, 0.5, df / (df + t * t))


def t_quantile(p, df):
    """The t with P(|T| >= t) = p for Student's t with `df` degrees of freedom (0 < p < 1):
    1.96 for p = 0.05 as df grows, 4.30 at df = 2."""
    if not 0.0 < p < 1.0:
        raise ValueError(f"a two-sided tail probability lies between 0 and 1, not {p}")
    lo, hi = 0.0, 1.0
    while t_two_sided(hi, df) > p:
        lo, hi = hi, 2.0 * hi
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if t_two_sided(mid, df) > p:
            lo = mid
        else:
            hi = mid
        if hi - lo <= 1e-12 * hi:
            break
    return 0.5 * (lo + hi)


def _welch(a, b):
    """The squared standard errors of the two means and Welch-Satterthwaite's degrees of
    freedom (two values a side at least; no degrees of freedom without spread)."""
    va, vb = variance(a) / len(a), variance(b) / len(b)
    if va + vb == 0.0:
        return va, vb, math.inf
    df = (va + vb) ** 2 / ((va * va / (len(a) - 1) if va else 0.0) + (vb * vb / (len(b) - 1) if vb else 0.0))
    return va, vb, df


def half_width(a, b, level=0.95):
    """The half-width of the `level` interval of mean(a) - mean(b) for independent
    samples: Student's t quantile at Welch's degrees of freedom times the standard
    error. With three seeds a side the quantile is about 2.8, not the normal 1.96,
    which would take the seeds' own spread for too sure. 0 without spread."""
    if len(a) < 2 or len(b) < 2:
        return 0.0  # one value says nothing of its spread, and so lends the verdict no room
    va, vb, df = _welch(a, b)
    if va + vb == 0.0:
        return 0.0
    return t_quantile(1.0 - level, df) * math.sqrt(va + vb)


def welch_t_test(a, b):
    """(t, degrees of freedom, two-sided p) of Welch's test of mean(a) = mean(b).
    Two samples without spread: p is 1 when their means agree, else 0."""
    if len(a) < 2 or len(b) < 2:
        raise ValueError(f"Welch's test needs two values per sample, not {len(a)} and {len(b)}")
    va, vb, df = _welch(a, b)
    diff = mean(a) - mean(b)
    if va + vb == 0.0:
        return (0.0 if diff == 0 else math.copysign(math.inf, diff)), math.inf, 1.0 if diff == 0 else 0.0
    t = diff / math.sqrt(va + vb)
    return t, df, t_two_sided(t, df)


def two_proportion_test(k1, n1, k2, n2):
    """(z, two-sided p) of the binomial test that k1 of n1 and k2 of n2 come from one
    success probability (normal approximation with the pooled proportion)."""
    if n1 <= 0 or n2 <= 0:
        raise ValueError(f"a proportion needs trials, not {n1} and {n2}")
    pooled = (k1 + k2) / (n1 + n2)
    se = math.sqrt(pooled * (1 - pooled) * (1 / n1 + 1 / n2))
    diff = k1 / n1 - k2 / n2
    if se == 0.0:
        return 0.0, 1.0
    z = diff / se
    return z, math.erfc(abs(z) / math.sqrt(2))


def benjamini_hochberg(pvalues, q=0.05):
    """Which of the p-values the Benjamini-Hochberg step-up procedure at false discovery
    rate `q` flags: the k smallest, for the largest k with p_(k) <= k q / m."""
    m = len(pvalues)
    order = sorted(range(m), key=lambda i: pvalues[i])
    cut = 0
    for rank, i in enumerate(order, 1):
        if pvalues[i] <= rank * q / m:
            cut = rank
    flagged = [False] * m
    for i in order[:cut]:
        flagged[i] = True
    return flagged
