"""The simulated GSM modem: AT command interpreter, SMS storage, faults.

The Modem knows nothing about ptys or sockets. It is fed the bytes the
terminal side wrote and talks back through a small host interface:

    host.write(data, delay)        queue output, delay in modem seconds after
                                   the previously queued output
    host.call_later(delay, fn)     run fn after delay modem seconds; returns a
                                   handle for host.cancel(handle)
    host.cancel(handle)
    host.on_record(kind, record)   a submitted or delivered message was
                                   recorded (the server may log it to a file)

so the whole dialogue can be driven in tests without any real waiting.
"""

import time

import pdu as pducodec

CR = 0x0D
LF = 0x0A
CTRL_Z = 0x1A
ESC = 0x1B
BACKSPACE = 0x08

MAX_ENTRY = 4096         # bytes of message text accepted after a prompt
MAX_LINE = 1024          # characters of one command line

CME_TEXT = {
    3: "operation not allowed", 4: "operation not supported",
    10: "SIM not inserted", 13: "SIM failure", 14: "SIM busy",
    21: "invalid index", 30: "no network service", 50: "incorrect parameters",
    100: "unknown", 515: "please wait, init or command processing in progress",
}
CMS_TEXT = {
    300: "ME failure", 302: "operation not allowed", 303: "operation not supported",
    304: "invalid PDU mode parameter", 305: "invalid text mode parameter",
    310: "SIM not inserted", 313: "SIM failure", 321: "invalid memory index",
    322: "memory full", 331: "no network service", 340: "no +CNMA acknowledgement expected",
    500: "unknown error",
}

STATUS_TEXT = ["REC UNREAD", "REC READ", "STO UNSENT", "STO SENT"]
CHARSETS = ["GSM", "PCCP437", "IRA", "8859-1", "HEX", "UCS2"]
BAUDS = [0, 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200]

# +WIND mask bits and the reports they enable.
WIND_BITS = {0: 0x01, 1: 0x01, 2: 0x02, 3: 0x04, 4: 0x08, 5: 0x10, 6: 0x20,
             7: 0x40, 8: 0x80}

PERSONALITIES = ("appliance", "standard")
# Commands only the appliance's modem knows; a standard modem refuses them.
VENDOR_COMMANDS = ("WIND", "WUSS")
PUK = "12345678"

FAULT_KINDS = ("silence", "error", "cme", "cms", "no_prompt", "lose_csdh",
               "slow", "split")
SHAPING = ("slow", "split")


class AtError(Exception):
    """Final result of a failed command: kind 'ERROR', 'CME' or 'CMS'."""

    def __init__(self, kind, code=None):
        super().__init__(kind, code)
        self.kind = kind
        self.code = code


def _syntax():
    return AtError("ERROR")


def _cms(code):
    return AtError("CMS", code)


def _cme(code):
    return AtError("CME", code)


def split_args(text):
    """Comma-separated parameters; quotes are kept off, empty ones are ''."""
    args, cur, quoted, was_quoted = [], [], False, False
    for ch in text:
        if ch == '"':
            quoted = not quoted
            was_quoted = True
        elif ch == "," and not quoted:
            args.append("".join(cur))
            cur, was_quoted = [], False
        else:
            cur.append(ch)
    if cur or was_quoted or args:
        args.append("".join(cur))
    return args


def _int(s, lo=None, hi=None):
    try:
        v = int(s.strip())
    except (ValueError, AttributeError):
        raise _syntax()
    if (lo is not None and v < lo) or (hi is not None and v > hi):
        raise _syntax()
    return v


class Storage:
    """One message memory ("SM" or "ME"): index -> {'pdu', 'status'}."""

    def __init__(self, name, size):
        self.name = name
        self.size = size
        self.slots = {}

    def used(self):
        return len(self.slots)

    def free_index(self):
        for i in range(1, self.size + 1):
            if i not in self.slots:
                return i
        return None

    def put(self, pdu_bytes, status=0, index=None):
        if index is None:
            index = self.free_index()
        if index is None or not 1 <= index <= self.size:
            return None
        self.slots[index] = {"pdu": pdu_bytes, "status": status}
        return index


class Fault:
    def __init__(self, fid, kind, prefix=None, count=1, **params):
        if kind not in FAULT_KINDS:
            raise ValueError("unknown fault kind %r" % kind)
        self.id = fid
        self.kind = kind
        self.prefix = prefix.upper() if prefix else None
        self.count = count          # None: until cleared
        self.params = params
        self.used = 0

    def matches(self, line):
        return self.prefix is None or line.startswith(self.prefix)

    def describe(self):
        return {"id": self.id, "kind": self.kind, "prefix": self.prefix,
                "count": self.count, "used": self.used, "params": self.params}


class Modem:
    def __init__(self, host, sm_size=30, me_size=99, smsc="+15555550000",
                 wind_mask=9, boot_delay=1.0, ack_timeout=120.0,
                 network_retry=30.0, ack_expiry="store", cfun_resets=True, ipr=115200,
                 identity=None, personality="appliance", sim_pin=None, pin_tries=3):
        self.host = host
        self.storages = {"SM": Storage("SM", sm_size), "ME": Storage("ME", me_size)}
        self.smsc = smsc
        self.boot_delay = boot_delay
        self.ack_timeout = ack_timeout
        self.network_retry = network_retry
        # What an acknowledgement time-out does: 'store' keeps the message
        # and announces it; 'routing_off' is the standard's choice: routing
        # to the terminal goes off (AT+CNMI mt and ds 0) and the network
        # keeps the message for a later try.
        self.ack_expiry = ack_expiry
        self.cfun_resets = cfun_resets
        self._cfun_resets_given = cfun_resets
        # 'appliance': the vendor's reports and commands (+WIND, +WUSS);
        # 'standard': a plain 27.005/27.007 modem without them, whose CFUN
        # only switches the radio (no reset line).
        self.personality = "appliance"
        self.set_personality(personality)
        # A PIN-locked SIM: 'pin' until AT+CPIN=<pin>, 'puk' after the
        # last wrong try, 'unlocked'. Locked again at every power-up.
        self.pin = None
        self.pin_state = "unlocked"
        self.pin_tries = pin_tries
        self.pin_entries = []
        if sim_pin:
            self.set_pin(sim_pin, pin_tries)
        self.identity = {
            "manufacturer": "MODEMSIM", "model": "GSM modem simulator",
            "revision": "modemsim 1.0", "imei": "356000000000001",
            "imsi": "001010123456789",
        }
        self.identity.update(identity or {})
        # Settings that survive a restart (the modem's non-volatile store).
        self.nv = {"wind_mask": wind_mask, "ipr": ipr, "echo": 1,
                   "cpms": ["SM", "SM", "SM"]}
        self.sim = "ready"           # 'ready', 'absent' or 'inserted'
        self.rssi, self.ber = 21, 99
        self.faults = []
        self.next_fault_id = 1
        self.submitted = []
        self.delivered = []
        self.mr = 0
        self.refused_numbers = {}  # number -> CMS code the network answers for it
        self.pending_acks = []       # [(record, timer handle)]
        self.deferred = []           # deliveries waiting for an idle modem
        # Messages the network still holds: sent while the modem was off or
        # booting, or shown as +CMT and never acknowledged before a restart.
        # The network offers them again once the modem is back.
        self.held = []
        self.after_answer = []       # (command prefix, report): shown right after that answer
        self.reports = []            # status reports the network sent
        self.report_rules = {}       # number -> reports for what is sent to it
        self.line = bytearray()
        self.entry = None            # open message entry after a prompt
        self.booting = False
        self.radio = True
        self._load_profile()

    # ------------------------------------------------------------ settings

    def _load_profile(self):
        self.echo = self.nv["echo"]
        self.cmee = 0
        self.cmgf = 0
        self.cscs = "PCCP437"
        self.csmp = [17, 167, 0, 0]
        self.csdh = 0
        self.cnmi = [0, 0, 0, 0, 0]
        self.csms = 0
        self.wuss = 0
        self.ipr = self.nv["ipr"]
        self.cpms = list(self.nv["cpms"])

    def settings(self):
        return {"echo": self.echo, "cmee": self.cmee, "cmgf": self.cmgf,
                "cscs": self.cscs, "csmp": self.csmp, "csdh": self.csdh,
                "cnmi": self.cnmi, "csms": self.csms, "wuss": self.wuss,
                "ipr": self.ipr, "cpms": self.cpms,
                "wind_mask": self.nv["wind_mask"], "sim": self.sim,
                "rssi": self.rssi, "ber": self.ber, "radio": self.radio,
                "booting": self.booting, "in_entry": self.entry is not None,
                "pending_acks": len(self.pending_acks), "personality": self.personality,
                "pin_state": self.pin_state, "pin_tries": self.pin_tries,
                "pin_entries": len(self.pin_entries)}

    def set_personality(self, name):
        if name not in PERSONALITIES:
            raise ValueError("personality must be one of %s" % ", ".join(PERSONALITIES))
        self.personality = name
        self.cfun_resets = False if name == "standard" else self._cfun_resets_given

    def standard(self):
        return self.personality == "standard"

    def set_pin(self, pin, tries=3):
        """Locks the SIM with pin (None: no PIN lock) and tries left."""
        self.pin = str(pin) if pin else None
        self.pin_tries = int(tries)
        self.pin_state = "pin" if self.pin else "unlocked"

    def sim_usable(self):
        return self.sim == "ready" and self.pin_state == "unlocked"

    def set_settings(self, **kw):
        """Changes settings behind the terminal's back (a modem that lost
        them). Unknown names raise ValueError."""
        for key, value in kw.items():
            if key == "wind_mask":
                self.nv["wind_mask"] = int(value)
            elif key in ("echo", "cmee", "cmgf", "csdh", "csms", "wuss", "ipr"):
                setattr(self, key, int(value))
            elif key == "cscs":
                self.cscs = str(value)
            elif key in ("csmp", "cnmi", "cpms"):
                setattr(self, key, list(value))
            elif key == "smsc":
                self.smsc = str(value)
            elif key in ("ack_timeout", "boot_delay", "network_retry"):
                setattr(self, key, float(value))
            elif key == "ack_expiry":
                if value not in ("store", "routing_off"):
                    raise ValueError("ack_expiry must be store or routing_off")
                self.ack_expiry = value
            elif key == "cfun_resets":
                self.cfun_resets = bool(value)
                self._cfun_resets_given = self.cfun_resets
            elif key == "personality":
                self.set_personality(value)
            else:
                raise ValueError("unknown setting %r" % key)

    # -------------------------------------------------------------- output

    def _out(self, data, shaping=()):
        """Writes one answer, shaped by the slow/split faults in force."""
        if isinstance(data, str):
            # A text-mode listing of a stored message can hold a character
            # (a Greek capital of the GSM table) that the terminal character
            # set has no byte for; a modem shows something, it never stops.
            data = data.encode("latin-1", "replace")
        delay = 0.0
        chunk, gap = len(data) or 1, 0.0
        for f in shaping:
            if f.kind == "slow":
                delay += float(f.params.get("delay", 5.0))
            elif f.kind == "split":
                chunk = max(1, int(f.params.get("chunk", 4)))
                gap = float(f.params.get("gap", 0.5))
        for i in range(0, len(data), chunk):
            self.host.write(data[i:i + chunk], delay if i == 0 else gap)

    def urc(self, line):
        """An unsolicited report line, framed as the modem frames it."""
        self.host.write(("\r\n%s\r\n" % line).encode("latin-1"), 0.0)

    def _idle(self):
        return self.entry is None and not self.booting

    def _flush_deferred(self):
        while self.deferred and self._idle() and self.radio:
            fn = self.deferred.pop(0)
            fn()

    # ------------------------------------------------------------- faults

    def add_fault(self, kind, prefix=None, count=1, **params):
        if prefix is None:
            prefix = {"lose_csdh": "AT+CSDH", "no_prompt": "AT+CMGS"}.get(kind)
        f = Fault(self.next_fault_id, kind, prefix, count, **params)
        self.next_fault_id += 1
        self.faults.append(f)
        return f.id

    def clear_faults(self, fid=None):
        self.faults = [f for f in self.faults if fid is not None and f.id != fid]

    def _take_faults(self, line):
        """-> (answer fault or None, [shaping faults]); counts them used."""
        answer, shaping = None, []
        for f in list(self.faults):
            if not f.matches(line):
                continue
            if f.kind in SHAPING:
                shaping.append(f)
            elif answer is None:
                answer = f
            else:
                continue
            f.used += 1
            if f.count is not None:
                f.count -= 1
                if f.count <= 0:
                    self.faults.remove(f)
        return answer, shaping

    # --------------------------------------------------------------- input

    def feed(self, data):
        for b in data:
            if self.entry is not None:
                self._entry_byte(b)
            else:
                self._command_byte(b)
        if self.entry is not None and self.entry["echo_buf"]:
            if self.echo and not self.entry.get("mute"):
                self.host.write(bytes(self.entry["echo_buf"]), 0.0)
            self.entry["echo_buf"].clear()

    def _command_byte(self, b):
        if b == CR:
            line = bytes(self.line)
            self.line.clear()
            self._command_line(line)
        elif b == BACKSPACE:
            if self.line:
                self.line.pop()
        elif b == LF and not self.line:
            pass                        # LF after the previous CR
        elif len(self.line) < MAX_LINE:
            self.line.append(b)

    def _command_line(self, raw):
        text = raw.decode("latin-1")
        up = text.upper()
        pos = up.find("AT")
        norm = up[pos:].strip() if pos >= 0 else ""
        answer, shaping = (None, []) if self.booting else self._take_faults(norm)
        if self.booting or (answer and answer.kind == "silence"
                            and not (norm.startswith("AT+CMGS")
                                     and answer.params.get("stage") == "submit")):
            return                      # no echo, no answer
        if self.echo:
            self.host.write(raw + b"\r", 0.0)
        if pos < 0:
            return                      # not a command: ignored
        if answer is not None and not norm.startswith("AT+CMGS"):
            self._fault_answer(answer, shaping, norm)
        else:
            self._execute(text[pos + 2:], answer, shaping)
        self._report_after(norm)

    def _report_after(self, norm):
        """Reports held for this command go out right behind its answer."""
        due = [fn for prefix, fn in self.after_answer if norm.startswith(prefix)]
        self.after_answer = [(p, fn) for p, fn in self.after_answer if not norm.startswith(p)]
        for fn in due:
            fn()

    def _fault_answer(self, fault, shaping, norm):
        if fault.kind == "error":
            self._out("\r\nERROR\r\n", shaping)
        elif fault.kind == "cme":
            self._out("\r\n+CME ERROR: %d\r\n" % int(fault.params.get("code", 515)), shaping)
        elif fault.kind == "cms":
            self._out("\r\n+CMS ERROR: %d\r\n" % int(fault.params.get("code", 42)), shaping)
        elif fault.kind == "lose_csdh":
            # The command is taken as if it worked, the setting is not.
            self._out("\r\nOK\r\n", shaping)
            self.csdh = 0
        elif fault.kind == "no_prompt":
            self._out("\r\nOK\r\n", shaping)

    def _final(self, err, shaping):
        if err.kind == "ERROR" or self.cmee == 0:
            self._out("\r\nERROR\r\n", shaping)
        elif self.cmee == 2:
            table = CME_TEXT if err.kind == "CME" else CMS_TEXT
            self._out("\r\n+%s ERROR: %s\r\n" % (err.kind, table.get(err.code, str(err.code))), shaping)
        else:
            self._out("\r\n+%s ERROR: %d\r\n" % (err.kind, err.code), shaping)

    def _execute(self, rest, answer, shaping):
        out = []
        try:
            for cmd in self._split_commands(rest):
                lines = self._dispatch(cmd, answer, shaping)
                if lines == "PROMPT":      # message entry follows, no final code yet
                    if out:
                        self._out("".join(out), shaping)
                    return
                if lines:
                    out.append("\r\n" + "\r\n".join(lines) + "\r\n")
        except AtError as err:
            if out:
                self._out("".join(out), shaping)
            self._final(err, shaping)
            return
        out.append("\r\nOK\r\n")
        self._out("".join(out), shaping)
        self._flush_deferred()

    @staticmethod
    def _split_commands(rest):
        """'E0V1+CMEE=1;+CSCS?' -> ['E0', 'V1', '+CMEE=1', '+CSCS?']."""
        cmds, i, n = [], 0, len(rest)
        while i < n:
            ch = rest[i]
            if ch in " ;":
                i += 1
            elif ch in "+^%$#*":
                j, quoted = i + 1, False
                while j < n and (quoted or rest[j] != ";"):
                    if rest[j] == '"':
                        quoted = not quoted
                    j += 1
                cmds.append(rest[i:j])
                i = j
            elif ch == "&" and i + 1 < n:
                j = i + 2
                while j < n and rest[j].isdigit():
                    j += 1
                cmds.append(rest[i:j])
                i = j
            elif ch.isalpha():
                j = i + 1
                if ch.upper() == "S":
                    while j < n and (rest[j].isdigit() or rest[j] in "=?"):
                        j += 1
                else:
                    while j < n and rest[j].isdigit():
                        j += 1
                cmds.append(rest[i:j])
                i = j
            else:
                raise _syntax()
        return cmds

    # ------------------------------------------------------------ dispatch

    def _dispatch(self, cmd, answer, shaping):
        if cmd[0] not in "+^%$#*":
            return self._basic(cmd.upper())
        name, op, args = cmd, "exec", ""
        for k, ch in enumerate(cmd):
            if ch in "=?":
                name = cmd[:k]
                if cmd[k:k + 2] == "=?":
                    op = "test"
                elif ch == "?":
                    op = "read"
                else:
                    op, args = "set", cmd[k + 1:]
                break
        handler = getattr(self, "_c_" + name[1:].upper().replace("&", ""), None)
        if handler is None or not name[1:].isalnum():
            raise _syntax()
        if name.upper() == "+CMGS":
            return handler(op, args, answer, shaping)
        return handler(op, args)

    def _basic(self, cmd):
        letter, num = cmd[0], cmd[1:]
        if letter == "E":
            if num not in ("", "0", "1"):
                raise _syntax()
            self.echo = int(num or "0")
        elif letter in ("V", "Q", "X", "L", "M"):
            pass                           # result code format: always verbose
        elif letter == "Z":
            self._load_profile()
        elif cmd == "&W":
            self.nv.update(echo=self.echo, ipr=self.ipr, cpms=list(self.cpms))
        elif cmd in ("&F", "&F0"):
            self._load_profile()
        elif cmd in ("&C1", "&D0", "&D1", "&D2", "&C0", "&K0", "&K3"):
            pass
        elif letter == "I":
            ident = self.identity
            if num in ("", "0"):
                return [ident["model"]]
            if num == "3":
                return [ident["revision"]]
            return [ident["manufacturer"]]
        elif letter == "S":
            if num.endswith("?"):
                return ["%03d" % {"0": 0, "3": 13, "4": 10, "5": 8}.get(num[:-1], 0)]
        else:
            raise _syntax()
        return []

    def _need_sim(self, cms=True):
        if not self.sim_usable() or self.booting:
            raise _cms(310) if cms else _cme(10)

    # ------------------------------------------------- general commands

    def _c_CMEE(self, op, args):
        if op == "set":
            self.cmee = _int(args or "0", 0, 2)
        elif op == "read":
            return ["+CMEE: %d" % self.cmee]
        elif op == "test":
            return ["+CMEE: (0-2)"]
        else:
            self.cmee = 0
        return []

    def _c_IPR(self, op, args):
        if op == "set":
            v = _int(args, 0)
            if v not in BAUDS:
                raise _cme(3)
            self.ipr = v
        elif op == "read":
            return ["+IPR: %d" % self.ipr]
        elif op == "test":
            return ["+IPR: (0,300,1200,2400,4800,9600,19200,38400,57600,115200)"]
        else:
            raise _syntax()
        return []

    def _identity_line(self, op, key):
        return [] if op == "test" else [self.identity[key]]

    def _c_CGMI(self, op, args):
        return self._identity_line(op, "manufacturer")

    def _c_CGMM(self, op, args):
        return self._identity_line(op, "model")

    def _c_CGMR(self, op, args):
        return self._identity_line(op, "revision")

    def _c_CGSN(self, op, args):
        return self._identity_line(op, "imei")

    # The short forms of the identification commands.
    _c_GMI, _c_GMM, _c_GMR, _c_GSN = _c_CGMI, _c_CGMM, _c_CGMR, _c_CGSN

    def _c_CIMI(self, op, args):
        self._need_sim(cms=False)
        return [] if op == "test" else [self.identity["imsi"]]

    def _c_CPIN(self, op, args):
        if op == "read":
            if self.sim == "absent":
                raise _cme(10)
            if self.pin_state == "puk":
                return ["+CPIN: SIM PUK"]
            if self.pin_state == "pin":
                return ["+CPIN: SIM PIN"]
            if self.sim == "ready":
                return ["+CPIN: READY"]
            return ["+CPIN: NOT READY" if self.standard() else "+CPIN: SIM PIN"]
        if op == "test":
            return []
        if op != "set" or self.sim == "absent":
            raise _cme(3) if self.sim != "absent" else _cme(10)
        a = split_args(args)
        self.pin_entries.append(a[0] if a else "")
        if self.pin_state == "puk":
            # AT+CPIN=<puk>,<new pin>
            if len(a) == 2 and a[0] == PUK and a[1]:
                self.pin, self.pin_tries, self.pin_state = a[1], 3, "unlocked"
                return []
            raise _cme(16)
        if self.pin_state != "pin":
            raise _cme(3)
        if a and a[0] == self.pin:
            self.pin_state = "unlocked"
            self.pin_tries = 3
            return []
        self.pin_tries -= 1
        if self.pin_tries <= 0:
            self.pin_state = "puk"
        raise _cme(16)

    def _c_CSQ(self, op, args):
        if op == "test":
            return ["+CSQ: (0-31,99),(0-7,99)"]
        if self.radio and not self.booting:
            return ["+CSQ: %d,%d" % (self.rssi, self.ber)]
        return ["+CSQ: 99,99"]

    def _c_CREG(self, op, args):
        if op == "read":
            return ["+CREG: 0,%d" % (1 if self.radio and self.sim_usable() else 0)]
        if op == "test":
            return ["+CREG: (0-2)"]
        return []

    def _c_COPS(self, op, args):
        if op == "read":
            return ['+COPS: 0,0,"SIMNET"'] if self.radio else ["+COPS: 2"]
        if op == "test":
            return ['+COPS: (2,"SIMNET","SIMNET","00101")']
        return []

    def _c_CFUN(self, op, args):
        if op == "read":
            return ["+CFUN: %d" % (1 if self.radio else 0)]
        if op == "test":
            return ["+CFUN: (0,1)"]
        if op != "set":
            raise _syntax()
        v = _int(split_args(args)[0], 0, 1)
        if self.cfun_resets:
            # On the box the driver follows AT+CFUN with a pulse on the
            # modem's reset line, which a pty cannot carry: the simulator
            # takes the command itself as that restart.
            self.restart()
        elif v == 0 and self.radio:
            self.radio = False
            if self._wind_on(8):
                self.host.call_later(0.05, lambda: self.urc("+WIND: 8"))
        elif v == 1 and not self.radio:
            self.restart()
        return []

    def _c_WIND(self, op, args):
        if self.standard():
            raise _syntax()
        if op == "set":
            self.nv["wind_mask"] = _int(args, 0, 0xFFFF)
        elif op == "read":
            return ["+WIND: %d" % self.nv["wind_mask"]]
        elif op == "test":
            return ["+WIND: (0-4095)"]
        else:
            raise _syntax()
        return []

    def _c_WUSS(self, op, args):
        if self.standard():
            raise _syntax()
        if op == "set":
            self.wuss = _int(args, 0, 1)
        elif op == "read":
            return ["+WUSS: %d" % self.wuss]
        elif op == "test":
            return ["+WUSS: (0-1)"]
        return []

    def _c_CCLK(self, op, args):
        if op == "read":
            return [time.strftime('+CCLK: "%y/%m/%d,%H:%M:%S+00"', time.gmtime())]
        return []

    def _c_CBC(self, op, args):
        return ["+CBC: 0,100"] if op != "test" else ["+CBC: (0-3),(0-100)"]

    # ----------------------------------------------------- SMS settings

    def _c_CSMS(self, op, args):
        if op == "set":
            self.csms = _int(args, 0, 1)
            return ["+CSMS: 1,1,1"]
        if op == "read":
            return ["+CSMS: %d,1,1,1" % self.csms]
        if op == "test":
            return ["+CSMS: (0,1)"]
        raise _syntax()

    def _c_CMGF(self, op, args):
        if op == "set":
            self.cmgf = _int(args, 0, 1)
        elif op == "read":
            return ["+CMGF: %d" % self.cmgf]
        elif op == "test":
            return ["+CMGF: (0,1)"]
        else:
            raise _syntax()
        return []

    def _c_CSCS(self, op, args):
        if op == "set":
            a = split_args(args)
            if not a or a[0].upper() not in CHARSETS:
                raise _cme(4)
            self.cscs = a[0].upper()
        elif op == "read":
            return ['+CSCS: "%s"' % self.cscs]
        elif op == "test":
            return ["+CSCS: (%s)" % ",".join('"%s"' % c for c in CHARSETS)]
        else:
            raise _syntax()
        return []

    def _c_CSMP(self, op, args):
        if op == "set":
            a = split_args(args)
            if not a or len(a) > 4:
                raise _syntax()
            for i, v in enumerate(a):
                if v.strip() != "":
                    self.csmp[i] = _int(v, 0, 255)
        elif op == "read":
            return ["+CSMP: %d,%d,%d,%d" % tuple(self.csmp)]
        elif op == "test":
            return []
        return []

    def _c_CSDH(self, op, args):
        if op == "set":
            self.csdh = _int(args or "0", 0, 1)
        elif op == "read":
            return ["+CSDH: %d" % self.csdh]
        elif op == "test":
            return ["+CSDH: (0,1)"]
        else:
            self.csdh = 0
        return []

    def _c_CNMI(self, op, args):
        if op == "set":
            a = split_args(args)
            limits = [2, 3, 2, 2, 1]
            if not a or len(a) > 5:
                raise _syntax()
            for i, v in enumerate(a):
                if v.strip() != "":
                    self.cnmi[i] = _int(v, 0, limits[i])
        elif op == "read":
            return ["+CNMI: %d,%d,%d,%d,%d" % tuple(self.cnmi)]
        elif op == "test":
            return ["+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)"]
        return []

    def _c_CSCA(self, op, args):
        if op == "read":
            return ['+CSCA: "%s",%d' % (self.smsc, pducodec.default_toa(self.smsc))]
        if op == "set":
            a = split_args(args)
            if not a or not a[0]:
                raise _syntax()
            self.smsc = a[0]
        return []

    def _c_CPMS(self, op, args):
        if op == "test":
            return ['+CPMS: (("SM","ME"),("SM","ME"),("SM","ME"))']
        self._need_sim()
        if op == "read":
            return ["+CPMS: " + ",".join('"%s",%d,%d' % (m, self.storages[m].used(),
                                                          self.storages[m].size)
                                         for m in self.cpms)]
        if op != "set":
            raise _syntax()
        a = split_args(args)
        if not a or len(a) > 3:
            raise _syntax()
        names = [x.upper() for x in a]
        if any(n not in self.storages for n in names):
            raise _cms(302)
        for i, n in enumerate(names):
            self.cpms[i] = n
        return ["+CPMS: " + ",".join("%d,%d" % (self.storages[m].used(), self.storages[m].size)
                                     for m in self.cpms)]

    # ------------------------------------------------- reading messages

    def _render_stored(self, index, slot, listing):
        """Header and data lines of one stored message for +CMGR/+CMGL."""
        raw = slot["pdu"]
        tag = "+CMGL: %d," % index if listing else "+CMGR: "
        if self.cmgf == 0:
            smsc_len = raw[0] + 1
            return ["%s%d,,%d" % (tag, slot["status"], len(raw) - smsc_len), raw.hex().upper()]
        if pducodec.is_status_report(raw):
            return ['%s"%s",%s' % (tag, STATUS_TEXT[slot["status"]], self._report_fields(raw))]
        d = pducodec.decode_deliver(raw)
        data, length = self._te_text(d)
        stat = '"%s"' % STATUS_TEXT[slot["status"]]
        oa = '"%s"' % d["sender"]
        if listing:
            head = "%s%s,%s,,\"%s\"" % (tag, stat, oa, d["scts"])
            if self.csdh:
                head += ",%d,%d" % (d["toa"], length)
        else:
            head = "%s%s,%s,,\"%s\"" % (tag, stat, oa, d["scts"])
            if self.csdh:
                head += ',%d,%d,%d,%d,"%s",%d,%d' % (
                    d["toa"], d["first_octet"], d["pid"], d["dcs"], d["smsc"],
                    pducodec.default_toa(d["smsc"]), length)
        return [head, data]

    def _mem(self, i):
        return self.storages[self.cpms[i]]

    def _c_CMGR(self, op, args):
        if op == "test":
            return []
        if op != "set":
            raise _syntax()
        self._need_sim()
        index = _int(args)
        mem = self._mem(0)
        if not 1 <= index <= mem.size:
            raise _cms(321)
        slot = mem.slots.get(index)
        if slot is None:
            raise _cms(321)
        lines = self._render_stored(index, slot, False)
        if slot["status"] == 0:
            slot["status"] = 1
        return lines

    def _c_CMGL(self, op, args):
        if op == "test":
            return ["+CMGL: (0-4)"] if self.cmgf == 0 else [
                '+CMGL: ("REC UNREAD","REC READ","STO UNSENT","STO SENT","ALL")']
        self._need_sim()
        a = split_args(args) if op == "set" else []
        if self.cmgf == 0:
            want = _int(a[0], 0, 4) if a else 0
        else:
            names = STATUS_TEXT + ["ALL"]
            key = a[0].upper() if a else "REC UNREAD"
            if key not in names:
                raise _cms(305)
            want = names.index(key)
        mem = self._mem(0)
        lines = []
        for index in sorted(mem.slots):
            slot = mem.slots[index]
            if want != 4 and slot["status"] != want:
                continue
            lines += self._render_stored(index, slot, True)
            if slot["status"] == 0:
                slot["status"] = 1
        return lines

    def _c_CMGD(self, op, args):
        if op == "test":
            return ["+CMGD: (1-%d),(0-4)" % self._mem(0).size]
        if op != "set":
            raise _syntax()
        self._need_sim()
        a = split_args(args)
        mem = self._mem(0)
        flag = _int(a[1], 0, 4) if len(a) > 1 and a[1].strip() else 0
        if flag:
            drop = {1: (1,), 2: (1, 3), 3: (1, 2, 3), 4: (0, 1, 2, 3)}[flag]
            for index in [i for i, s in mem.slots.items() if s["status"] in drop]:
                del mem.slots[index]
            return []
        index = _int(a[0] if a else "")
        if not 1 <= index <= mem.size:
            raise _cms(321)
        mem.slots.pop(index, None)
        return []

    def _c_CNMA(self, op, args):
        if op == "test":
            return ["+CNMA: (0-2)"] if self.cmgf == 0 else []
        if not self.pending_acks:
            raise _cms(340)
        record, handle = self.pending_acks.pop(0)
        self.host.cancel(handle)
        record["acked"] = True
        return []

    # ------------------------------------------------------------ sending

    def _c_CMGS(self, op, args, answer, shaping):
        if op == "test":
            return []
        if op != "set":
            raise _syntax()
        if not self.sim_usable():
            raise _cms(310)
        if not self.radio:
            raise _cms(331)
        if answer is not None and answer.kind not in ("no_prompt",) and \
                answer.params.get("stage", "submit") == "command":
            self._fault_answer(answer, shaping, "AT+CMGS")
            return "PROMPT"
        a = split_args(args)
        if self.cmgf == 0:
            try:
                length = int(a[0])
            except (ValueError, IndexError):
                raise _cms(304)
            if not 7 <= length <= 164:
                raise _cms(304)
            target = {"length": length}
        else:
            if not a or not a[0].strip():
                raise _cms(305)
            number = a[0].strip()
            toda = _int(a[1], 0, 255) if len(a) > 1 and a[1].strip() else \
                pducodec.default_toa(number)
            target = {"number": number, "toa": toda}
        mute = answer is not None and answer.kind == "no_prompt"
        self.entry = {"mode": "pdu" if self.cmgf == 0 else "text", "target": target,
                      "buf": bytearray(), "echo_buf": bytearray(), "answer": answer,
                      "shaping": shaping, "mute": mute}
        if not mute:
            # A slow fault with stage 'submit' delays only the answer after
            # the message (the network's), not the prompt.
            self._out("\r\n> ", [f for f in shaping if f.params.get("stage") != "submit"])
        return "PROMPT"

    def _entry_byte(self, b):
        e = self.entry
        if b == CTRL_Z:
            self.entry = None
            self._submit(e)
            self._flush_deferred()
        elif b == ESC:
            self.entry = None          # cancelled: nothing is sent
            self._flush_deferred()
        else:
            if len(e["buf"]) < MAX_ENTRY:
                e["buf"].append(b)
            e["echo_buf"].append(b)

    def _submit(self, e):
        if e["echo_buf"] and self.echo and not e.get("mute"):
            self.host.write(bytes(e["echo_buf"]), 0.0)
        e["echo_buf"].clear()
        shaping = e["shaping"]
        record = {"id": len(self.submitted) + 1, "mode": e["mode"],
                  "entered": bytes(e["buf"]).hex(), "time": time.time()}
        try:
            if e["mode"] == "pdu":
                record.update(self._decode_pdu_entry(bytes(e["buf"]), e["target"]["length"]))
            else:
                record.update(self._text_entry(bytes(e["buf"]), e["target"]))
        except AtError as err:
            record["result"] = "refused"
            self._record("submitted", record)
            self._final(err, shaping)
            return
        refused = self.refused_numbers.get(record.get("number"))
        if refused is not None:
            record["result"] = "refused:network"
            self._record("submitted", record)
            self._final(_cms(refused), shaping)
            return
        fault = e["answer"]
        if fault is not None and fault.kind in ("error", "cme", "cms", "silence"):
            record["result"] = "fault:" + fault.kind
            self._record("submitted", record)
            if fault.kind != "silence":
                self._fault_answer(fault, shaping, "AT+CMGS")
            return
        self.mr = (self.mr + 1) % 256
        record["result"] = "ok"
        record["reference"] = self.mr
        self._record("submitted", record)
        self._out("\r\n+CMGS: %d\r\n\r\nOK\r\n" % self.mr, shaping)
        self._auto_report(record)

    def _record(self, kind, record):
        (self.submitted if kind == "submitted" else self.delivered).append(record)
        self.host.on_record(kind, record)

    def _decode_pdu_entry(self, buf, announced):
        try:
            text = buf.decode("ascii")
            raw = bytes.fromhex(text)
        except (UnicodeDecodeError, ValueError):
            raise _cms(304)
        if not raw or len(text) % 2:
            raise _cms(304)
        tpdu_len = len(raw) - (raw[0] + 1)
        if tpdu_len != announced:
            raise _cms(304)
        try:
            d = pducodec.decode_submit(raw)
        except (pducodec.PduError, IndexError):
            raise _cms(304)
        if d["trailing"] != 0:
            raise _cms(304)
        return self._submit_fields(d, raw)

    @staticmethod
    def _submit_fields(d, raw):
        text = d["text"]
        if d["coding"] == "8bit":
            text = bytes.fromhex(d["data"]).decode("latin-1")
        return {"number": d["number"], "toa": d["toa"], "text": text,
                "coding": d["coding"], "dcs": d["dcs"], "pid": d["pid"],
                "first_octet": d["first_octet"], "vp": d["vp"], "udh": d["udh"],
                "concat": d["concat"], "data": d["data"], "pdu": raw.hex(),
                "tpdu_len": d["tpdu_len"]}

    def _text_entry(self, buf, target):
        """Builds the SMS-SUBMIT the modem would send for a text-mode entry,
        from the character set and the AT+CSMP parameters in force."""
        fo, vp, pid, dcs = self.csmp
        coding = pducodec.dcs_alphabet(dcs)
        cs = self.cscs
        kw = {}
        try:
            if coding == "7bit":
                if cs == "GSM":
                    text = pducodec.gsm_decode(list(b & 0x7F for b in buf))
                elif cs == "HEX":
                    text = pducodec.gsm_decode(list(b & 0x7F for b in bytes.fromhex(buf.decode("ascii"))))
                elif cs == "UCS2":
                    text = bytes.fromhex(buf.decode("ascii")).decode("utf-16-be")
                else:
                    codec = {"PCCP437": "cp437", "IRA": "ascii", "8859-1": "latin-1"}[cs]
                    text = buf.decode(codec, errors="replace").replace("\ufffd", "?")
                if len(pducodec.gsm_encode(text)) > 160:
                    raise _cms(305)
                kw["text"] = text
            elif coding == "8bit":
                data = bytes.fromhex(buf.decode("ascii")) if cs in ("HEX", "UCS2") else buf
                if len(data) > 140:
                    raise _cms(305)
                kw["data"] = data
            else:
                data = bytes.fromhex(buf.decode("ascii"))
                if len(data) > 140 or len(data) % 2:
                    raise _cms(305)
                kw["text"] = data.decode("utf-16-be", errors="replace")
            raw = pducodec.encode_submit(target["number"], coding=coding,
                                         toa=target["toa"], pid=pid, dcs=dcs, vp=vp,
                                         first_octet=fo & ~0x40, **kw)
        except (ValueError, UnicodeDecodeError):
            raise _cms(305)
        d = pducodec.decode_submit(raw)
        return self._submit_fields(d, raw)

    # ------------------------------------------- text in the TE character set

    def _te_text(self, d):
        """(data text, length) of a received message as text mode shows it."""
        cs = self.cscs
        if d["coding"] == "ucs2":
            body = bytes.fromhex(d["data"])
            return body.hex().upper(), len(body) // 2
        if d["coding"] == "8bit":
            body = bytes.fromhex(d["data"])
            if cs in ("HEX", "UCS2"):
                return body.hex().upper(), len(body)
            return body.decode("latin-1"), len(body)
        text = d["text"]
        septets = pducodec.gsm_encode(text)
        if cs == "GSM":
            return bytes(septets).decode("latin-1"), len(septets)
        if cs == "HEX":
            return bytes(septets).hex().upper(), len(septets)
        if cs == "UCS2":
            return text.encode("utf-16-be").hex().upper(), len(text)
        codec = {"PCCP437": "cp437", "IRA": "ascii", "8859-1": "latin-1"}[cs]
        shown = text.encode(codec, errors="replace").decode("latin-1")
        return shown, len(shown)

    # ----------------------------------------------------- network side

    def _wind_on(self, n):
        return bool(self.nv["wind_mask"] & WIND_BITS.get(n, 0))

    def restart(self):
        """Power-up sequence: settings from the profile, +WIND reports."""
        self.booting = True
        self.radio = False
        self.entry = None
        self.line.clear()
        for record, handle in self.pending_acks:
            self.host.cancel(handle)
            # No acknowledgement reached the network: it keeps the message.
            record["acked"] = None
            self.held.append(record)
        self.pending_acks = []
        self.host.call_later(self.boot_delay, self._booted)

    def _booted(self):
        self._load_profile()
        self.booting = False
        self.radio = True
        if self.pin and self.pin_state == "unlocked":
            self.pin_state = "pin"      # a PIN-locked SIM asks again at every power-up
        reports = {"ready": [1, 3, 4], "inserted": [1, 3], "absent": [0, 3]}[self.sim]
        for n in reports:
            if self._wind_on(n) and not self.standard():
                self.urc("+WIND: %d" % n)
        self._flush_deferred()
        if self.held:
            self.host.call_later(self.network_retry, self._offer_held)

    def _offer_held(self):
        """The network tries the messages it holds again, routed by the
        AT+CNMI in force now."""
        if self.booting or not self.radio:
            return                      # the next boot tries again
        held, self.held = self.held, []
        for record in held:
            record["route"] = "auto"
            try:
                self._route(record, None, 0)
            except ValueError:
                record["route"] = "auto"    # memory full: tried again later
                self.held.append(record)
                continue
            self.deferred.append(lambda r=record: self._report(r))
        self._flush_deferred()
        if self.held:
            self.host.call_later(self.network_retry, self._offer_held)

    def set_sim(self, state):
        if state not in ("ready", "absent", "inserted"):
            raise ValueError("SIM state must be ready, absent or inserted")
        old, self.sim = self.sim, state
        if old == state or self.booting:
            return
        if self.standard():
            self.urc("+CPIN: READY" if state == "ready" and self.pin_state == "unlocked" else
                     "+CPIN: SIM PIN" if state == "ready" else "+CPIN: NOT READY")
            self._flush_deferred()
            return
        if state == "absent":
            reports = [0]
        elif state == "inserted":
            reports = [1]
        else:
            reports = [1, 4] if old == "absent" else [4]
        for n in reports:
            if self._wind_on(n):
                self.urc("+WIND: %d" % n)
        self._flush_deferred()

    # ------------------------------------------------------ status reports

    def status_report(self, submitted=None, reference=None, number=None, status=0,
                      route="auto", delay=0.0, scts=None, dt=None):
        """The network reports on a sent message (SMS-STATUS-REPORT).

        submitted: the id of a submitted record, whose reference and number
        the report names; or reference and number given (a reference the
        terminal never had). route: 'auto' follows AT+CNMI ds (1 shows it as
        +CDS, 2 stores it and announces +CDSI, 0 drops it); 'cds'; 'cdsi'.
        delay: seconds until the network sends it (a late report)."""
        if submitted is not None:
            rec = next((r for r in self.submitted if r["id"] == int(submitted)), None)
            if rec is None or "reference" not in rec:
                raise ValueError("no sent message %r" % submitted)
            reference = rec["reference"] if reference is None else reference
            number = rec["number"] if number is None else number
        if reference is None or number is None:
            raise ValueError("a report needs submitted, or reference and number")
        if route not in ("auto", "cds", "cdsi"):
            raise ValueError("route must be auto, cds or cdsi")
        stamp = time.strftime("%y/%m/%d,%H:%M:%S+00", time.gmtime())
        raw = pducodec.encode_status_report(int(reference), str(number), scts or stamp, dt or stamp,
                                            int(status), smsc=self.smsc)
        record = {"id": len(self.reports) + 1, "pdu": raw.hex(), "reference": int(reference),
                  "number": str(number), "status": int(status), "route": route,
                  "acked": None, "stored": None, "time": time.time()}
        self.reports.append(record)
        if delay:
            self.host.call_later(float(delay), lambda: self._offer_report(record))
        else:
            self._offer_report(record)
        return record

    def set_report_rule(self, number, statuses=(0,), delay=1.0, gap=1.0):
        """Reports for every message to number that asks for one: the
        statuses in turn, the first delay seconds after the message, the
        others gap apart. No statuses: no report ever comes."""
        self.report_rules[str(number)] = {"statuses": [int(s) for s in statuses],
                                          "delay": float(delay), "gap": float(gap)}

    def _auto_report(self, record):
        rule = self.report_rules.get(record.get("number"))
        if rule is None or not record.get("first_octet", 0) & 0x20:
            return
        for i, st in enumerate(rule["statuses"]):
            self.status_report(submitted=record["id"], status=st,
                               delay=rule["delay"] + i * rule["gap"] or 0.001)

    def _offer_report(self, record):
        route = record["route"]
        if route == "auto":
            route = {1: "cds", 2: "cdsi"}.get(self.cnmi[3], "dropped")
        record["route"] = route
        if route == "dropped":
            return
        if route == "cdsi":
            mem = self.storages[self.cpms[2]]
            index = mem.put(bytes.fromhex(record["pdu"]), 0)
            if index is None:
                record["route"] = "dropped"
                return
            record["stored"] = [mem.name, index]
            self.deferred.append(lambda: self.urc('+CDSI: "%s",%d' % (mem.name, index)))
        else:
            self.deferred.append(lambda: self._show_report(record))
        self._flush_deferred()

    def _show_report(self, record):
        raw = bytes.fromhex(record["pdu"])
        if self.cmgf == 0:
            text = "\r\n+CDS: %d\r\n%s\r\n" % (len(raw) - raw[0] - 1, raw.hex().upper())
        else:
            text = "\r\n+CDS: %s\r\n" % self._report_fields(raw)
        self.host.write(text.encode("latin-1"), 0.0)
        if self.csms == 1:
            record["acked"] = False
            handle = None
            if self.ack_timeout:
                handle = self.host.call_later(self.ack_timeout, lambda: self._report_ack_expired(record))
            self.pending_acks.append((record, handle))

    @staticmethod
    def _report_fields(raw):
        d = pducodec.decode_status_report(raw)
        return '%d,%d,"%s",%d,"%s","%s",%d' % (d["first_octet"], d["mr"], d["number"], d["toa"],
                                              d["scts"], d["dt"], d["status"])

    def _report_ack_expired(self, record):
        # Unlike a message, a report nobody acknowledged is not kept.
        self.pending_acks = [(r, h) for r, h in self.pending_acks if r is not record]

    def set_signal(self, rssi, ber=99):
        self.rssi, self.ber = int(rssi), int(ber)

    def deliver(self, raw_pdu, route="auto", memory=None, status=0, after=None):
        """A message arrives from the network (raw: SMS-DELIVER with SCA).

        route: 'auto' follows AT+CNMI; 'cmt' shows it as +CMT; 'cmti' stores
        and announces; 'silent' stores only. Returns the delivery record; the
        report is deferred while a prompt is open or the modem restarts.
        after: a command prefix ('AT+CMGR'); the report then waits for the
        next such command and comes right behind its answer."""
        pducodec.decode_deliver(raw_pdu)          # refuse what cannot be read
        record = {"id": len(self.delivered) + 1, "pdu": raw_pdu.hex(),
                  "route": route, "acked": None, "stored": None, "time": time.time()}
        if route == "auto" and (self.booting or not self.radio) and not after:
            # Nothing reaches a modem that is off: the network holds it.
            self._record("delivered", record)
            self.held.append(record)
            return record
        self._route(record, memory, status)
        self._record("delivered", record)
        if after:
            self.after_answer.append((after.upper(), lambda: self._report(record)))
            return record
        self.deferred.append(lambda: self._report(record))
        self._flush_deferred()
        return record

    def _route(self, record, memory, status):
        """Decides how an arriving message is shown; stores it if so."""
        if record["route"] == "auto":
            mt = self.cnmi[1]
            record["route"] = {0: "silent", 1: "cmti", 2: "cmt", 3: "cmti"}[mt]
        if record["route"] in ("cmti", "silent"):
            mem = self.storages[memory or self.cpms[2]]
            index = mem.put(bytes.fromhex(record["pdu"]), status)
            if index is None:
                raise ValueError("memory %s is full" % mem.name)
            record["stored"] = [mem.name, index]

    def _report(self, record):
        route = record["route"]
        if route == "cmti":
            self.urc('+CMTI: "%s",%d' % tuple(record["stored"]))
        elif route == "cmt":
            self.host.write(self._cmt_text(bytes.fromhex(record["pdu"])).encode("latin-1"), 0.0)
            if self.csms == 1:
                record["acked"] = False
                handle = None
                if self.ack_timeout:
                    handle = self.host.call_later(self.ack_timeout,
                                                  lambda: self._ack_expired(record))
                self.pending_acks.append((record, handle))

    def _cmt_text(self, raw):
        if self.cmgf == 0:
            return "\r\n+CMT: ,%d\r\n%s\r\n" % (len(raw) - raw[0] - 1, raw.hex().upper())
        d = pducodec.decode_deliver(raw)
        data, length = self._te_text(d)
        head = '+CMT: "%s",,"%s"' % (d["sender"], d["scts"])
        if self.csdh:
            head += ',%d,%d,%d,%d,"%s",%d,%d' % (
                d["toa"], d["first_octet"], d["pid"], d["dcs"], d["smsc"],
                pducodec.default_toa(d["smsc"]), length)
        return "\r\n%s\r\n%s\r\n" % (head, data)

    def _ack_expired(self, record):
        """No +CNMA in time: the message is kept and announced instead, or
        routing goes off and the network tries again later."""
        self.pending_acks = [(r, h) for r, h in self.pending_acks if r is not record]
        if self.ack_expiry == "routing_off":
            self.cnmi[1] = self.cnmi[3] = 0
            record["acked"] = None
            self.held.append(record)
            self.host.call_later(self.network_retry, self._offer_held)
            return
        mem = self.storages[self.cpms[2]]
        index = mem.put(bytes.fromhex(record["pdu"]), 0)
        if index is not None:
            record["stored"] = [mem.name, index]
            self.deferred.append(lambda: self.urc('+CMTI: "%s",%d' % (mem.name, index)))
            self._flush_deferred()

    def stored(self, memory):
        mem = self.storages[memory]
        return [{"index": i, "status": s["status"], "pdu": s["pdu"].hex()}
                for i, s in sorted(mem.slots.items())]
