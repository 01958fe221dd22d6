"""SMS PDU codec of the modem simulator (3GPP TS 23.040 / 23.038).

Pure functions, no I/O: the simulator uses them to build SMS-DELIVER PDUs it
hands to the driver and to decode the SMS-SUBMIT PDUs the driver sends.
Everything works on bytes; hexadecimal text is converted at the edges.
"""

# GSM 7-bit default alphabet, code -> character. 0x1B is the escape to the
# extension table and has no character of its own.
GSM_BASIC = (
    "@\u00a3$\u00a5\u00e8\u00e9\u00f9\u00ec\u00f2\u00c7\n\u00d8\u00f8\r\u00c5\u00e5"
    "\u0394_\u03a6\u0393\u039b\u03a9\u03a0\u03a8\u03a3\u0398\u039e\x1b\u00c6\u00e6\u00df\u00c9"
    " !\"#\u00a4%&'()*+,-./"
    "0123456789:;<=>?"
    "\u00a1ABCDEFGHIJKLMNO"
    "PQRSTUVWXYZ\u00c4\u00d6\u00d1\u00dc\u00a7"
    "\u00bfabcdefghijklmno"
    "pqrstuvwxyz\u00e4\u00f6\u00f1\u00fc\u00e0"
)
assert len(GSM_BASIC) == 128

ESC = 0x1B

# Extension table: code after the escape -> character.
GSM_EXT = {
    0x0A: "\x0c", 0x14: "^", 0x28: "{", 0x29: "}", 0x2F: "\\",
    0x3C: "[", 0x3D: "~", 0x3E: "]", 0x40: "|", 0x65: "\u20ac",
}

_CHAR_TO_GSM = {ch: code for code, ch in enumerate(GSM_BASIC) if code != ESC}
_CHAR_TO_EXT = {ch: code for code, ch in GSM_EXT.items()}


class PduError(ValueError):
    """A PDU that cannot be decoded (truncated, wrong type, bad fields)."""


# ---------------------------------------------------------------- alphabet

def gsm_encodable(text):
    return all(ch in _CHAR_TO_GSM or ch in _CHAR_TO_EXT for ch in text)


def gsm_encode(text, replacement="?"):
    """Text -> list of septets; extension characters take two septets."""
    out = []
    for ch in text:
        if ch in _CHAR_TO_GSM:
            out.append(_CHAR_TO_GSM[ch])
        elif ch in _CHAR_TO_EXT:
            out.extend((ESC, _CHAR_TO_EXT[ch]))
        elif replacement is None:
            raise ValueError("character %r not in the GSM alphabet" % ch)
        else:
            out.append(_CHAR_TO_GSM[replacement])
    return out


def gsm_decode(septets):
    """List of septets -> text. An unknown extension code reads as the plain
    character of that code; a trailing escape is dropped (TS 23.038)."""
    out = []
    i = 0
    while i < len(septets):
        code = septets[i] & 0x7F
        if code == ESC:
            if i + 1 >= len(septets):
                break
            nxt = septets[i + 1] & 0x7F
            out.append(GSM_EXT.get(nxt, GSM_BASIC[nxt] if nxt != ESC else " "))
            i += 2
            continue
        out.append(GSM_BASIC[code])
        i += 1
    return "".join(out)


# ------------------------------------------------------------ bit packing

def pack_septets(septets, fill_bits=0):
    """Packs septets LSB first, after fill_bits zero bits in the first octet."""
    acc = 0
    nbits = fill_bits
    out = bytearray()
    for s in septets:
        acc |= (s & 0x7F) << nbits
        nbits += 7
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits > 0:
        out.append(acc & 0xFF)
    return bytes(out)


def unpack_septets(data, count, fill_bits=0):
    """Reads count septets after fill_bits bits; PduError if data is short."""
    need_bits = fill_bits + 7 * count
    if len(data) * 8 < need_bits:
        raise PduError("user data holds fewer than %d septets" % count)
    value = int.from_bytes(bytes(data), "little")
    return [(value >> (fill_bits + 7 * i)) & 0x7F for i in range(count)]


def udh_septets(udh_len):
    """Septets taken by a header of udh_len octets (UDHL included) and the
    fill bits that align the text on a septet boundary."""
    septets = (udh_len * 8 + 6) // 7
    return septets, septets * 7 - udh_len * 8


# ----------------------------------------------------------------- DCS

def dcs_alphabet(dcs):
    """'7bit', '8bit' or 'ucs2' from a TP-DCS octet (TS 23.038 clause 4)."""
    group = dcs & 0xF0
    if dcs & 0x80 == 0:            # general data coding (00xx, 01xx)
        alpha = (dcs >> 2) & 0x03
        return {0: "7bit", 1: "8bit", 2: "ucs2"}.get(alpha, "7bit")
    if group in (0xC0, 0xD0):      # message waiting, default alphabet
        return "7bit"
    if group == 0xE0:              # message waiting, UCS2
        return "ucs2"
    if group == 0xF0:              # data coding / message class
        return "8bit" if dcs & 0x04 else "7bit"
    return "7bit"                  # reserved groups


CODING_DCS = {"7bit": 0x00, "8bit": 0x04, "ucs2": 0x08}


# ------------------------------------------------------------- addresses

_BCD_DIGITS = "0123456789*#abc"


def _bcd_swap(digits):
    """Digit text -> swapped semi-octets, odd length padded with F."""
    nibbles = [_BCD_DIGITS.index(d) for d in digits.lower()]
    if len(nibbles) % 2:
        nibbles.append(0xF)
    return bytes(nibbles[i] | (nibbles[i + 1] << 4) for i in range(0, len(nibbles), 2))


def _bcd_unswap(data, ndigits):
    out = []
    for b in data:
        for nib in (b & 0x0F, b >> 4):
            if len(out) < ndigits and nib != 0xF:
                out.append(_BCD_DIGITS[nib] if nib < 15 else "")
    return "".join(out)


def default_toa(number):
    return 0x91 if number.startswith("+") else 0x81


def encode_address(number, toa=None):
    """TP-OA/TP-DA: digit count, type of address, swapped digits. A number
    with letters becomes an alphanumeric address (type 0xD0)."""
    if toa is None:
        if number and not all(c in "+0123456789*#" for c in number):
            toa = 0xD0
        else:
            toa = default_toa(number)
    if (toa & 0x70) == 0x50:
        packed = pack_septets(gsm_encode(number))
        nsemi = (len(gsm_encode(number)) * 7 + 3) // 4
        return bytes([nsemi, toa]) + packed
    digits = number[1:] if number.startswith("+") else number
    return bytes([len(digits), toa]) + _bcd_swap(digits)


def decode_address(data, pos):
    """-> (number, toa, next position). '+' is prefixed for type 0x91."""
    if pos + 2 > len(data):
        raise PduError("address truncated")
    ndigits, toa = data[pos], data[pos + 1]
    nbytes = (ndigits + 1) // 2
    body = data[pos + 2:pos + 2 + nbytes]
    if len(body) < nbytes:
        raise PduError("address digits truncated")
    if (toa & 0x70) == 0x50:
        number = gsm_decode(unpack_septets(body, ndigits * 4 // 7))
    else:
        number = _bcd_unswap(body, ndigits)
        if (toa & 0x70) == 0x10:
            number = "+" + number
    return number, toa, pos + 2 + nbytes


def encode_smsc(number):
    """Service-centre address as it leads a PDU: octet count, then address."""
    if not number:
        return b"\x00"
    addr = encode_address(number)
    return bytes([len(addr) - 1]) + addr[1:]


def decode_smsc(data):
    """-> (number or '', octets taken)."""
    if not data:
        raise PduError("empty PDU")
    n = data[0]
    if n == 0:
        return "", 1
    if 1 + n > len(data):
        raise PduError("service centre address truncated")
    toa = data[1]
    number = _bcd_unswap(data[2:1 + n], 2 * (n - 1))
    if (toa & 0x70) == 0x10:
        number = "+" + number
    return number, 1 + n


# ------------------------------------------------------------ time stamps

def _swap(v):
    return ((v % 10) << 4) | (v // 10)


def _unswap(b):
    return (b & 0x0F) * 10 + (b >> 4)


def encode_scts(text):
    """'yy/MM/dd,hh:mm:ss+zz' (zz in quarter hours) -> 7 octets."""
    date, rest = text.split(",")
    time_, sign, tz = rest[:8], rest[8], int(rest[9:])
    fields = [int(x) for x in date.split("/")] + [int(x) for x in time_.split(":")]
    tzb = _swap(tz)
    if sign == "-":
        tzb |= 0x08
    return bytes(_swap(v) for v in fields) + bytes([tzb])


def decode_scts(data):
    """7 octets -> 'yy/MM/dd,hh:mm:ss+zz'."""
    if len(data) < 7:
        raise PduError("time stamp truncated")
    v = [_unswap(b) for b in data[:6]]
    tzb = data[6]
    tz = (tzb & 0x07) * 10 + (tzb >> 4)
    sign = "-" if tzb & 0x08 else "+"
    return "%02d/%02d/%02d,%02d:%02d:%02d%s%02d" % (*v, sign, tz)


# ------------------------------------------------------- user data header

def build_concat_udh(ref, total, seq, bits=8):
    """Header octets (UDHL first) with IEI 00 (8-bit ref) or 08 (16-bit)."""
    if bits == 16:
        ie = bytes([0x08, 4, (ref >> 8) & 0xFF, ref & 0xFF, total, seq])
    else:
        ie = bytes([0x00, 3, ref & 0xFF, total, seq])
    return bytes([len(ie)]) + ie


def parse_udh(udh):
    """Header octets (UDHL first) -> list of (iei, data); PduError if malformed."""
    if not udh:
        return []
    end = 1 + udh[0]
    if end > len(udh):
        raise PduError("user data header truncated")
    ies, pos = [], 1
    while pos < end:
        if pos + 2 > end:
            raise PduError("information element truncated")
        iei, ln = udh[pos], udh[pos + 1]
        if pos + 2 + ln > end:
            raise PduError("information element overruns header")
        ies.append((iei, bytes(udh[pos + 2:pos + 2 + ln])))
        pos += 2 + ln
    return ies


def concat_info(udh):
    """-> {'ref', 'total', 'seq', 'bits'} from IEI 00 or 08, or None."""
    for iei, data in parse_udh(udh):
        if iei == 0x00 and len(data) == 3:
            return {"ref": data[0], "total": data[1], "seq": data[2], "bits": 8}
        if iei == 0x08 and len(data) == 4:
            return {"ref": (data[0] << 8) | data[1], "total": data[2],
                    "seq": data[3], "bits": 16}
    return None


# -------------------------------------------------------------- user data

def encode_user_data(coding, text=None, data=None, udh=b""):
    """-> (TP-UDL, TP-UD octets). 7-bit text starts after the header's fill
    bits; 8-bit takes data bytes (or text as Latin-1); UCS2 takes text."""
    if coding == "7bit":
        septets = gsm_encode(text or "")
        if udh:
            hsept, fill = udh_septets(len(udh))
            body = pack_septets(septets, fill)
            return hsept + len(septets), udh + body
        return len(septets), pack_septets(septets)
    if coding == "8bit":
        body = data if data is not None else (text or "").encode("latin-1")
    elif coding == "ucs2":
        body = (text or "").encode("utf-16-be")
    else:
        raise ValueError("unknown coding %r" % coding)
    return len(udh) + len(body), udh + body


def decode_user_data(coding, udl, ud, udhi):
    """-> (udh octets or b'', text or None, data bytes). For 7-bit, data holds
    the septets as bytes; for UCS2 and 8-bit the octets after the header."""
    udh = b""
    if udhi:
        if not ud:
            raise PduError("header indicated but user data empty")
        hl = ud[0] + 1
        if hl > len(ud):
            raise PduError("user data header truncated")
        udh = bytes(ud[:hl])
        parse_udh(udh)
    if coding == "7bit":
        if udh:
            hsept, fill = udh_septets(len(udh))
            if udl < hsept:
                raise PduError("UDL shorter than the header")
            septets = unpack_septets(ud[len(udh):], udl - hsept, fill)
        else:
            septets = unpack_septets(ud, udl)
        return udh, gsm_decode(septets), bytes(septets)
    if udl > len(ud):
        raise PduError("user data shorter than UDL")
    body = bytes(ud[len(udh):udl])
    if coding == "ucs2":
        return udh, body.decode("utf-16-be", errors="replace"), body
    return udh, None, body


# ------------------------------------------------------------ SMS-DELIVER

def encode_deliver(sender, scts, coding="7bit", text=None, data=None,
                   toa=None, pid=0, dcs=None, concat=None, udh=None,
                   smsc="", more_messages=False, reply_path=False):
    """SMS-DELIVER with its leading service-centre address, as bytes.

    concat: dict(ref, total, seq[, bits]) adds the concatenation header;
    udh: raw header octets (UDHL first) instead.
    """
    if concat is not None:
        udh = build_concat_udh(concat["ref"], concat["total"], concat["seq"],
                               concat.get("bits", 8))
    udh = udh or b""
    fo = 0x00                          # TP-MTI = SMS-DELIVER
    if not more_messages:
        fo |= 0x04                     # TP-MMS: no more messages waiting
    if udh:
        fo |= 0x40
    if reply_path:
        fo |= 0x80
    if dcs is None:
        dcs = CODING_DCS[coding]
    udl, ud = encode_user_data(coding, text, data, udh)
    tpdu = (bytes([fo]) + encode_address(sender, toa) + bytes([pid, dcs])
            + encode_scts(scts) + bytes([udl]) + ud)
    return encode_smsc(smsc) + tpdu


def decode_deliver(pdu, with_smsc=True):
    """Decodes an SMS-DELIVER (bytes) into a dict."""
    smsc, pos = decode_smsc(pdu) if with_smsc else ("", 0)
    tp = pdu[pos:]
    if len(tp) < 1 or tp[0] & 0x03 != 0:
        raise PduError("not an SMS-DELIVER")
    fo = tp[0]
    sender, toa, p = decode_address(tp, 1)
    if p + 10 > len(tp):
        raise PduError("SMS-DELIVER truncated")
    pid, dcs = tp[p], tp[p + 1]
    scts = decode_scts(tp[p + 2:p + 9])
    udl = tp[p + 9]
    coding = dcs_alphabet(dcs)
    udh, text, data = decode_user_data(coding, udl, tp[p + 10:], fo & 0x40)
    return {"smsc": smsc, "first_octet": fo, "sender": sender, "toa": toa,
            "pid": pid, "dcs": dcs, "coding": coding, "scts": scts,
            "udl": udl, "udh": udh.hex(), "concat": concat_info(udh) if udh else None,
            "text": text, "data": data.hex(), "tpdu_len": len(tp)}


# ------------------------------------------------------------- SMS-SUBMIT

def encode_submit(number, coding="7bit", text=None, data=None, toa=None,
                  mr=0, pid=0, dcs=None, vp=None, concat=None, udh=None,
                  smsc="", first_octet=None):
    """SMS-SUBMIT with leading SCA. vp: relative validity octet or None.
    first_octet overrides the flags (UDHI is still added for a header)."""
    if concat is not None:
        udh = build_concat_udh(concat["ref"], concat["total"], concat["seq"],
                               concat.get("bits", 8))
    udh = udh or b""
    if first_octet is None:
        fo = 0x01 | (0x10 if vp is not None else 0)
    else:
        fo = (first_octet & ~0x03) | 0x01
    if udh:
        fo |= 0x40
    if dcs is None:
        dcs = CODING_DCS[coding]
    udl, ud = encode_user_data(coding, text, data, udh)
    vpf = (fo >> 3) & 0x03
    vpb = b""
    if vpf == 2:
        vpb = bytes([vp if vp is not None else 167])
    elif vpf in (1, 3):
        vpb = bytes(7)
    tpdu = (bytes([fo, mr & 0xFF]) + encode_address(number, toa)
            + bytes([pid, dcs]) + vpb + bytes([udl]) + ud)
    return encode_smsc(smsc) + tpdu


def decode_submit(pdu, with_smsc=True):
    """Decodes an SMS-SUBMIT (bytes) into a dict; PduError when malformed.
    Octets after the user data are reported as 'trailing'."""
    smsc, pos = decode_smsc(pdu) if with_smsc else ("", 0)
    tp = pdu[pos:]
    if len(tp) < 2 or tp[0] & 0x03 != 0x01:
        raise PduError("not an SMS-SUBMIT")
    fo, mr = tp[0], tp[1]
    number, toa, p = decode_address(tp, 2)
    if p + 2 > len(tp):
        raise PduError("SMS-SUBMIT truncated")
    pid, dcs = tp[p], tp[p + 1]
    p += 2
    vpf = (fo >> 3) & 0x03
    vp = None
    if vpf == 2:
        if p >= len(tp):
            raise PduError("validity period truncated")
        vp = tp[p]
        p += 1
    elif vpf in (1, 3):
        if p + 7 > len(tp):
            raise PduError("validity period truncated")
        vp = tp[p:p + 7].hex()
        p += 7
    if p >= len(tp):
        raise PduError("user data length missing")
    udl = tp[p]
    ud = tp[p + 1:]
    coding = dcs_alphabet(dcs)
    udh, text, data = decode_user_data(coding, udl, ud, fo & 0x40)
    if coding == "7bit":
        used = (udl * 7 + 7) // 8
    else:
        used = udl
    return {"smsc": smsc, "first_octet": fo, "mr": mr, "number": number,
            "toa": toa, "pid": pid, "dcs": dcs, "coding": coding, "vp": vp,
            "udl": udl, "udh": udh.hex(),
            "concat": concat_info(udh) if udh else None,
            "text": text, "data": data.hex(), "tpdu_len": len(tp),
            "trailing": len(ud) - used}


# ------------------------------------------------------- status reports

def encode_status_report(mr, number, scts, dt, status, toa=None, smsc="", srq=False):
    """SMS-STATUS-REPORT with leading SCA: the network's word on the
    message it took with reference mr for number. scts and dt as
    'yy/MM/dd,hh:mm:ss+zz'; status is TP-ST (0x00 delivered, 0x20.. still
    trying, 0x40.. refused, 0x60.. given up)."""
    fo = 0x02 | (0x20 if srq else 0)
    tpdu = (bytes([fo, mr & 0xFF]) + encode_address(number, toa)
            + encode_scts(scts) + encode_scts(dt) + bytes([status & 0xFF]))
    return encode_smsc(smsc) + tpdu


def decode_status_report(pdu, with_smsc=True):
    """-> dict of the report's fields; PduError when it is not one."""
    smsc, pos = decode_smsc(pdu) if with_smsc else ("", 0)
    tp = pdu[pos:]
    if len(tp) < 2 or tp[0] & 0x03 != 0x02:
        raise PduError("not an SMS-STATUS-REPORT")
    number, toa, p = decode_address(tp, 2)
    if p + 15 > len(tp):
        raise PduError("SMS-STATUS-REPORT truncated")
    return {"smsc": smsc, "first_octet": tp[0], "mr": tp[1], "number": number, "toa": toa,
            "scts": decode_scts(tp[p:p + 7]), "dt": decode_scts(tp[p + 7:p + 14]),
            "status": tp[p + 14], "tpdu_len": len(tp)}


def is_status_report(pdu, with_smsc=True):
    pos = (pdu[0] + 1) if with_smsc and pdu else 0
    return len(pdu) > pos and pdu[pos] & 0x03 == 0x02
