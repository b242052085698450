"""A running `ostrel-desktop --headless`, driven one line at a time: each
call sends one invocation and waits for its reply, so a figure is the time
the program took from the line's arrival to its answer, seen from outside."""
import json
import os
import subprocess
import time


class Headless:
    def __init__(self, exe, data_dir, home, argv=None):
        """`argv` runs another program that answers the same lines in place
        of `exe --headless` (a floor to compare with)."""
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": home,
            "OSTREL_APP_DATA_DIR": data_dir,
            "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        }
        self.proc = subprocess.Popen(argv or [exe, "--headless"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, bufsize=0)
        self.next_id = 0
        self.buffer = bytearray()
        self.chunk = bytearray(1 << 20)
        # Where the search for the next line end resumes: a long reply
        # arrives in many reads, and each is scanned once.
        self.scanned = 0

    def send_control(self, obj):
        self.proc.stdin.write(json.dumps(obj).encode() + b"\n")

    def _line(self):
        while True:
            end = self.buffer.find(b"\n", self.scanned)
            if end >= 0:
                break
            self.scanned = len(self.buffer)
            # Read into one kept buffer: a fresh 1 MiB object per read costs
            # this driver an mmap and its page faults, which would be
            # counted as the program's time.
            count = os.readv(self.proc.stdout.fileno(), [self.chunk])
            if not count:
                raise RuntimeError("ostrel-desktop ended")
            with memoryview(self.chunk) as read:
                self.buffer += read[:count]
        with memoryview(self.buffer) as held:
            line = bytes(held[:end])
        del self.buffer[:end + 1]
        self.scanned = 0
        return line

    @staticmethod
    def request_line(ident, command, args):
        """The invocation line `call_raw` sends for id `ident`."""
        return json.dumps({"id": ident, "command": command, "args": args,
                           "window": "main"}).encode() + b"\n"

    def call_raw(self, command, args):
        """Returns (seconds, reply line bytes)."""
        self.next_id += 1
        ident = str(self.next_id)
        line = self.request_line(ident, command, args)
        start = time.perf_counter()
        self.proc.stdin.write(line)
        key = b'{"id":"' + ident.encode() + b'"'
        while True:
            reply = self._line()
            if reply.startswith(key):
                return time.perf_counter() - start, reply

    def call_many(self, command, args_list):
        """Sends one invocation per args at once, as the window asks for
        several folders together, and waits for every reply: (seconds until
        the last reply, reply lines in the order of args_list)."""
        idents = []
        lines = b""
        for args in args_list:
            self.next_id += 1
            idents.append(str(self.next_id))
            lines += json.dumps({"id": idents[-1], "command": command, "args": args,
                                 "window": "main"}).encode() + b"\n"
        start = time.perf_counter()
        self.proc.stdin.write(lines)
        waiting = {b'{"id":"' + ident.encode() + b'"': i for i, ident in enumerate(idents)}
        replies = [None] * len(idents)
        while waiting:
            reply = self._line()
            key = reply[:reply.find(b'"', 7) + 1] if reply.startswith(b'{"id":"') else None
            if key in waiting:
                replies[waiting.pop(key)] = reply
        return time.perf_counter() - start, replies

    def call(self, command, args):
        seconds, reply = self.call_raw(command, args)
        doc = json.loads(reply)
        if "error" in doc:
            raise RuntimeError(f"{command}: {doc['error']}")
        return seconds, doc.get("ok")

    def peak_rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as status:
            for row in status:
                if row.startswith("VmHWM:"):
                    return int(row.split()[1])
        return 0

    def cpu_seconds(self):
        """User and system time the program has used so far, all threads."""
        with open(f"/proc/{self.proc.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def cpu_ns(self):
        """Processor time of every thread the program runs now, to the
        nanosecond (the scheduler's own count); threads that ended are not
        counted."""
        total = 0
        task_dir = f"/proc/{self.proc.pid}/task"
        for task in os.listdir(task_dir):
            try:
                with open(f"{task_dir}/{task}/schedstat") as stat:
                    total += int(stat.read().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass
        return total

    def wait_settled(self, window=1.0, most_ms=15.0, least=3.0, bound=300.0):
        """Until the program's processor time grows by less than `most_ms`
        over `window` seconds (its background work done), no sooner than
        `least` seconds (work put off for a quiet period has begun by then),
        at most `bound` seconds: the seconds it took."""
        start = time.perf_counter()
        before = self.cpu_ns()
        while time.perf_counter() - start < bound:
            time.sleep(window)
            now = self.cpu_ns()
            if (now - before) / 1e6 < most_ms and time.perf_counter() - start >= least:
                break
            before = now
        return time.perf_counter() - start

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=120)
