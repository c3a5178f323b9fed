"""The key-echo measure shared by the latency benches: a program on a
pseudo-terminal of its own, keys written one at a time, each timed from its
write until what shows it has been read back; and the interleaving of vorn and
its peer, round by round in a fresh random order, so that a machine whose speed
drifts slows both alike, with the spread of their per-round ratio.

Imported by bench/shell_latency.sh and bench/terminal_latency.sh, which put
this folder on the path."""
import contextlib, fcntl, math, os, pty, random, select, signal, statistics, struct, termios, time


def read_until(fd, done, seconds=10.0, what=None):
    """Reads until done(everything read so far); returns what was read. `what`
    names the awaited output in the errors."""
    seen = b""
    deadline = time.monotonic() + seconds
    while not done(seen):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            waited = "timed out" if what is None else f"no {what} within {seconds} s"
            raise TimeoutError(f"{waited}; last output: {seen[-200:]!r}")
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            chunk = b""
        if not chunk:
            closed = "the terminal closed" if what is None else f"the terminal closed before {what}"
            raise EOFError(f"{closed}; last output: {seen[-200:]!r}")
        seen += chunk
    return seen


def settle(fd, quiet=0.3):
    """Reads until nothing has come for `quiet` seconds."""
    while select.select([fd], [], [], quiet)[0]:
        try:
            if not os.read(fd, 65536):
                return
        except OSError:
            return


@contextlib.contextmanager
def terminal(argv, env, rows=40, columns=200):
    """The program on a new pseudo-terminal; yields the controlling side. A run
    that got through types Ctrl-U and "exit" and lets the program end; the
    program is killed and reaped on every way out."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvpe(argv[0], argv, env)
        finally:
            os._exit(127)
    try:
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        yield fd
        os.write(fd, b"\x15exit\r")
        settle(fd, 2.0)
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)


def time_keys(fd, count, typed, erased, what=(None, None)):
    """Writes a letter and a backspace in turn, `count` keys in all, so the line
    never grows; each is timed until typed(output) or erased(output) holds.
    Returns the times in nanoseconds."""
    samples = []
    for i in range(count):
        key, done, name = (b"x", typed, what[0]) if i % 2 == 0 else (b"\x7f", erased, what[1])
        start = time.perf_counter_ns()
        os.write(fd, key)
        read_until(fd, done, what=name)
        samples.append(time.perf_counter_ns() - start)
    return samples


def median_and_p99_ms(samples):
    ordered = sorted(samples)
    p99 = ordered[max(0, math.ceil(0.99 * len(ordered)) - 1)]
    return statistics.median(ordered) / 1e6, p99 / 1e6


def interleave(programs, rounds, one_round):
    """Runs one_round(name, program) once for each of `programs` (a dict) in
    every round, in a fresh random order each round; returns, for each name,
    the list of what its rounds returned, in round order."""
    results = {name: [] for name in programs}
    order = list(programs)
    for _ in range(rounds):
        random.shuffle(order)
        for name in order:
            results[name].append(one_round(name, programs[name]))
    return results


def spread(values, unit="×", digits=2):
    """The median of `values`, their quartiles and their range, as text."""
    ordered = sorted(values)
    q1, q3 = (statistics.quantiles(ordered, n=4, method="inclusive")[::2] if len(ordered) > 1
              else (ordered[0], ordered[0]))
    f = lambda v: f"{v:.{digits}f}"
    return f"{f(statistics.median(ordered))}{unit} [{f(q1)}–{f(q3)}] ({f(ordered[0])}–{f(ordered[-1])})"
