"""A sweep's figures over its seeds: for every combination of the other
parameters, the mean, the standard deviation and the 95 % confidence
interval of the mean of each figure.

The deviation is the sample's (n - 1 in the denominator); the interval is
mean +- t * sd / sqrt(n), with t the 97.5 % quantile of Student's t with
n - 1 degrees of freedom. The quantiles come from a table (1 to 30, 40, 50,
60, 80, 100 and 120 degrees of freedom, and the normal quantile beyond),
interpolated linearly in 1 / df between its entries; between 30 and 120 that
is within 0.0005 of the exact value. With one seed there is no deviation and
no interval: both are None (empty in the CSV), not 0. A figure that a run
does not have (a latency where nothing was delivered) leaves that run out of
its mean, so `n` is per figure.
"""
import math
import statistics

# df -> the 97.5 % quantile of Student's t (two-sided 95 %).
T_975 = {
    1: 12.7062047, 2: 4.3026527, 3: 3.1824463, 4: 2.7764451, 5: 2.5705818, 6: 2.4469119, 7: 2.3646243,
    8: 2.3060041, 9: 2.2621572, 10: 2.2281389, 11: 2.2009852, 12: 2.1788128, 13: 2.1603687, 14: 2.1447867,
    15: 2.1314495, 16: 2.1199053, 17: 2.1098156, 18: 2.1009220, 19: 2.0930241, 20: 2.0859634,
    21: 2.0796138, 22: 2.0738731, 23: 2.0686576, 24: 2.0638986, 25: 2.0595386, 26: 2.0555294,
    27: 2.0518305, 28: 2.0484071, 29: 2.0452296, 30: 2.0422725, 40: 2.0210754, 50: 2.0085591,
    60: 2.0002978, 80: 1.9900634, 100: 1.9839715, 120: 1.9799304,
}
Z_975 = 1.9599640
COLUMNS = ("figure", "n", "mean", "sd", "ci95_low", "ci95_high", "seeds")


def t975(df):
    """The 97.5 % quantile of Student's t with `df` (1 or more) degrees of freedom."""
    if df < 1:
        raise ValueError(f"Student's t needs 1 or more degrees of freedom, not {df}")
    if df in T_975:
        return T_975[df]
    known = sorted(T_975)
    if df > known[-1]:
        low, high, t_low, t_high = known[-1], math.inf, T_975[known[-1]], Z_975
    else:
        high = next(k for k in known if k > df)
        low = max(k for k in known if k < df)
        t_low, t_high = T_975[low], T_975[high]
    # Linear in 1/df: the quantile is nearly so for large df, and 1/inf is 0.
    x, x_low, x_high = 1 / df, 1 / low, 1 / high
    return t_high + (t_low - t_high) * (x - x_high) / (x_low - x_high)


def describe(values):
    """(n, mean, sd, ci95_low, ci95_high) of the numbers `values` (None left out)."""
    values = [v for v in values if v is not None]
    n = len(values)
    if n == 0:
        return 0, None, None, None, None
    mean = statistics.fmean(values)
    if n == 1:
        return 1, mean, None, None, None
    sd = statistics.stdev(values)
    half = t975(n - 1) * sd / math.sqrt(n)
    return n, mean, sd, mean - half, mean + half


def seed_list(seeds):
    """The seeds as "1-5,9"."""
    seeds = sorted(seeds)
    spans = []
    for s in seeds:
        if spans and spans[-1][1] == s - 1:
            spans[-1][1] = s
        else:
            spans.append([s, s])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in spans)


def summarize(runs, parameters, figures):
    """The summary rows of `runs`: dicts with a "parameters" dict, a "seed" and the figures
    named in `figures` (name -> number or None). One row per combination of `parameters`
    (the seed left out) and figure, in the order the combinations first appear: the
    combination's values, then COLUMNS."""
    groups = {}
    others = [p for p in parameters if p != "seed"]
    for run in runs:
        key = tuple(_hashable(run["parameters"].get(p)) for p in others)
        groups.setdefault(key, (run["parameters"], []))[1].append(run)
    rows = []
    for values, members in groups.values():
        seeds = seed_list({m["seed"] for m in members})
        for figure in figures:
            n, mean, sd, low, high = describe(m["figures"].get(figure) for m in members)
            rows.append({**{p: values.get(p) for p in others}, "figure": figure, "n": n, "mean": mean, "sd": sd,
                         "ci95_low": low, "ci95_high": high, "seeds": seeds})
    return rows


def _hashable(value):
    return tuple(value) if isinstance(value, list) else value
