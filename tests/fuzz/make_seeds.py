#!/usr/bin/env python3
"""Writes the starting corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

Each starting input is a small, readable case of what each target takes: mail dates,
settings files, index files, Babyl mailboxes, mail messages, and call scripts for the list
exports. A call script is coded the way the list target reads it: numbers
from the end of the input, byte strings from its front. Run it again after
changing a target's input layout; the fuzzers grow their own work folders
from these seeds.
"""
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("latin-1"))


# ---- mail dates ----------------------------------------------------------

DATES = [
    "Tue, 3 Mar 1998 14:05:09 +0100", "3 Mar 98 14:05", "Mar 3 14:05:09 1998",
    "Tue, 03 Mar 60 01:02:03 GMT", "Tue, 03 Mar 61 01:02:03 GMT", "Tue, 3 Mar 1998 at 14:05",
    "Tue Mar  3 14:05:09 1998", "3 Mar 1998 14:05:09 +0100 (MET, DST)", "3 mar 1998 14:05",
    "3 March 1998 14:05", "Tue, 3 Mar 1998", "", "Tue, 3 Mar 1998 14:05:09:10",
    "Tue, 3 Mar 1998 1:2:3:4", "Tue, 3 Mar 998 14:05", "Tue, 45 Mar 1998 99:99",
    "Wed, 31 Dec 2099 ::23::59: -0000", "1 Jan -9 +1:-2", "Fri,\t5 Jan 2001 10:00",
]


def mail_dates():
    for i, d in enumerate(DATES):
        write("mail_date", "date%02d" % i, d)


# ---- FolderRcFile ----------------------------------------------------------

RC_FILES = {
    "defaults": "* e ascii\n",
    "file_line": "* d word\nreport.txt e\n",
    "any_case": "REPORT.TXT e ASCII\na d swriter\n",
    "bad_default_format": "* e ASCII\n",
    "bad_language": "report.txt E\n",
    "longer_name": "report.txt.bak d\nreport.txt e word\n",
    "crlf": "* e word\r\nx y.txt d ascii\r\n",
    "tabs": "*\td\n* \te\tswriter\nreport.txt\t\td\t\tWord\n",
    "name_alone": "report.txt\n* d word\n",
    "long_line": "x" * 600 + "report.txt d\n" + "* " * 300 + "\n" + "a" * 1022 + "\r\n* e word\n",
    "cr_at_511": "z" * 510 + "\r\n" + "a e SWRITER\n",
    "no_final_lf": "* d ascii\nreport.txt e word\r",
    "empty": "",
}


def folder_rc():
    for name, text in RC_FILES.items():
        write("folder_rc", name, text)


# ---- index files -------------------------------------------------------------

def record(key, subject, language=b"e", offset=100, length=20, key_length=None,
           subject_length=None):
    kl = len(key) if key_length is None else key_length
    sl = len(subject) if subject_length is None else subject_length
    date = bytes([0x07, 0xCE, 3, 3, 14, 5, 9, 0])
    stamp = bytes([0x07, 0xCF, 12, 31, 23, 58, 0, 0])
    return (struct.pack("<hcxh", kl, language, sl) + date + stamp + b"\0\0" +
            struct.pack("<ii", offset, length) + key + subject)


def index_readers():
    three = (record(b"a1b2c3.d4e5", b"first") + record(b"k2@example.org", b"", b"d") +
             record(b"A1B2C3.D4E5", b"other case", b"?"))
    write("index_readers", "three", three)
    write("index_readers", "empty", b"")
    write("index_readers", "header_cut", three + b"\x05\x00e")
    write("index_readers", "string_cut", three + record(b"cut", b"subject")[:-3])
    write("index_readers", "negative_key", record(b"ok", b"s") + record(b"x", b"y", key_length=-2)
          + record(b"after", b"z"))
    write("index_readers", "negative_subject", record(b"x", b"y", subject_length=-32768))
    write("index_readers", "long_key", record(b"k" * 200, b"s" * 250) + record(b"k" * 199, b"t"))
    write("index_readers", "too_long", record(b"q" * 300, b"subject") + record(b"n", b"s" * 400))
    write("index_readers", "duplicates", record(b"dup", b"one") + record(b"dup", b"two") +
          record(b"", b""))
    write("index_readers", "same_length", record(b"aaaa", b"1") + record(b"aaab", b"2") +
          record(b"aaaa", b"3"))
    write("index_readers", "backslash_key", record(b"a\\b", b"slash") + record(b"nul\0key", b"x"))


def previous_index():
    three = (record(b"a1b2c3.d4e5", b"first") + record(b"k2@example.org", b"", b"d") +
             record(b"k3", b"third"))
    keys = b"\n@@KEYS@@\n"
    write("previous_index", "in_order", three)
    write("previous_index", "swapped", three + keys + b"k2@example.org\na1b2c3.d4e5\nk3")
    write("previous_index", "new_between", three + keys + b"a1b2c3.d4e5\nnew\nk3\nk2@example.org")
    write("previous_index", "duplicates", record(b"dup", b"one") + record(b"x", b"") +
          record(b"dup", b"two") + keys + b"dup\ndup\ndup\nx")
    write("previous_index", "broken_chain", record(b"a", b"1") + record(b"b", b"2", key_length=-1)
          + record(b"c", b"3") + keys + b"c\na\nb")
    write("previous_index", "cut", three[:-2] + keys + b"k3\nk2@example.org")
    write("previous_index", "long", record(b"k" * 259, b"s") + record(b"k" * 300, b"t") + keys +
          b"k" * 259 + b"\n" + b"k" * 300 + b"\n")


LINES = ["Das ist es", "THE END", "the cat and die Katze", "these dies",
         "Subject: Die Katze", "it's IS_it is-it", "der_das die1 2es", "caf\xe9 die\xe9 ist",
         "\tthe\rend", "x" * 300 + " the", "IF\x7fDER"]


def language_lines():
    for i, line in enumerate(LINES):
        write("language_lines", "line%02d" % i, line)


# ---- Babyl mailboxes -----------------------------------------------------

def message(key, subject, date, body, extra=""):
    lines = ["\x1f\x0c", "1,,", "Date: " + date, "Message-Id: <%s>" % key]
    if subject is not None:
        lines.append("Subject: " + subject)
    lines += [extra, "*** EOOH ***", "Date: " + date]
    if subject is not None:
        lines.append("Subject: " + subject)
    lines += ["", body]
    return "\n".join(lines) + "\n"


def mailbox(messages, options="BABYL OPTIONS: -*- rmail -*-"):
    head = "\n".join([options, "Version: 5", "Labels:", "Note:   the header of an rmail file."])
    return head + "\n" + "".join(messages) + "\x1f"


M1 = message("a1b2c3.d4e5@example.org", "first", "Tue, 3 Mar 1998 14:05:09 +0100",
             "Das ist es, der Text.\nThe end.")
M2 = message("k2@example.org", "Re: second", "3 Mar 98 14:05", "the cat and die Katze")
M3 = message("k3@example.org", None, "Mar 3 14:05:09 1998", "these dies")
M4 = message("k4@example.org", "bad date first", "yesterday", "it is",
             extra="Date: Wed, 4 Mar 1998 10:00:00 +0100")
M5 = "\x1f\x0c\n1,,\nSubject: no key\n\n*** EOOH ***\nSubject: no key\n\nbody\n"
NEXT = "\n@@NEXT@@\n"


def mailbox_builder():
    base = mailbox([M1, M2, M3])
    write("mailbox_builder", "scratch", "\x00" + base)
    write("mailbox_builder", "scratch_crlf", "\x00" + mailbox([M1, M2]).replace("\n", "\r\n"))
    write("mailbox_builder", "scratch_mixed", "\x00" + mailbox([M4, M5, M3, M2]))
    write("mailbox_builder", "options_only", "\x00BABYL OPTIONS: -*- rmail -*-\n\x1f")
    write("mailbox_builder", "lower_case", "\x00" + mailbox([M2], options="babyl options:"))
    write("mailbox_builder", "not_babyl", "\x00From someone Tue Mar  3 14:05:09 1998\n\nhi\n")
    write("mailbox_builder", "empty_text", "\x00" + mailbox([
        "\x1f\x0c\n1,,\nMessage-Id: <e@x>\nDate: 3 Mar 98 14:05\n*** EOOH ***\n\n"]))
    write("mailbox_builder", "no_text", "\x00" + mailbox([
        "\x1f\x0c\n1,,\nMessage-Id: <e@x>\nDate: 3 Mar 98 14:05\n*** EOOH ***\n", M2]))
    write("mailbox_builder", "long_line", "\x00" + mailbox([message(
        "long@x", "s" * 300, "3 Mar 98 14:05", "the " * 400)]))
    edited = mailbox([M1, M2.replace("Katze", "Katze und der Hund"), M3])
    write("mailbox_builder", "refresh_edited", "\x01" + base + NEXT + edited)
    write("mailbox_builder", "refresh_swapped", "\x01" + base + NEXT + mailbox([M2, M1, M3]))
    write("mailbox_builder", "refresh_same", "\x01" + base)
    write("mailbox_builder", "refresh_broken", "\x01" + base + NEXT + "not a mailbox\n")
    write("mailbox_builder", "append", "\x03" + mailbox([M1])[:-1] + NEXT + M2 + "\x1f")
    garbage = record(b"k2@example.org", b"old subject", b"d") + record(b"x", b"y", key_length=-1)
    write("mailbox_builder", "damaged_previous", b"\x02" + base.encode("latin-1") +
          NEXT.encode() + garbage)


# ---- list request scripts -----------------------------------------------

class Script:
    """Codes a call script: integers from the end, byte strings from the front."""

    def __init__(self, exports):
        self.exports = exports
        self.front = b""
        self.tail = []  # bytes in the order the target consumes them

    def n(self, value, width=1):
        for i in reversed(range(width)):
            self.tail.append((value >> (8 * i)) & 0xFF)

    def data(self):
        return self.front + bytes(reversed(self.tail))

    def capacity(self, cap):
        kind, value = cap
        if kind == "table":
            self.n(1)
            self.n(value)
        elif kind == "small":
            self.n(0)
            self.n(value)
        else:  # any number up to 600
            self.n(3)
            self.n(value, 2)

    def call(self, export, slot, request, cap):
        self.n(export)
        self.n(slot)
        self.n({"first": 0, "next": 8, "close": 16}[request])
        self.capacity(cap)
        if request != "first":
            self.n(1)  # not a stranger's handle

    def pick(self, index, mutation=7):
        self.n(index)
        self.n(mutation)

    def groups(self, slot, cap, group=None, drives=False, raw=None):
        self.call(0, slot, "first", cap)
        if drives:
            self.n(0)
            self.n(4)
        elif raw is not None:
            self.n(2)
            self.n(len(raw), 2)
            self.front += raw
        else:
            self.n(1)
            self.pick(group)

    def documents(self, slot, cap, group, stamp=None, bad_stamp=False):
        self.call(1, slot, "first", cap)
        self.pick(group)
        if bad_stamp:
            self.n(2)
            self.n(1)  # a fixed stamp
            self.n(0)
            self.n(1)  # cut to 7 bytes
            self.n(1)  # as the field after DGID
        elif stamp is None:
            self.n(0)
        else:
            self.n(1)
            self.n(1)
            self.n(stamp)

    def attributes(self, slot, cap, documents, atids=(0, 1, 2, 0)):
        self.call(2, slot, "first", cap)
        self.n(0)
        for a in atids:
            self.n(a)
            self.n(1)  # an FID_ATID field
        self.n(len(documents))
        for d in documents:
            self.pick(d)

    def more(self, export, slot, cap, count):
        for _ in range(count):
            self.call(export, slot, "next", cap)


def table(i):
    return ("table", i)


def list_requests():
    for target, exports in (("list_requests_server", 2), ("list_requests_client", 3)):
        seeds = {}
        s = Script(exports)
        s.groups(0, table(11), drives=True)
        s.groups(1, table(5), drives=True)
        s.more(0, 1, table(5), 3)
        seeds["drives"] = s
        s = Script(exports)
        s.groups(0, table(11), group=0)
        s.more(0, 0, table(11), 2)
        s.groups(1, table(9), group=4)
        s.more(0, 1, table(9), 4)
        s.call(0, 1, "close", table(0))
        seeds["walk"] = s
        s = Script(exports)
        s.documents(0, ("any", 64), 4)
        s.more(1, 0, ("any", 64), 5)
        s.documents(1, table(13), 7, stamp=1)
        s.documents(2, table(16), 20)
        s.more(1, 2, table(16), 2)
        seeds["folders"] = s
        s = Script(exports)
        s.documents(0, table(17), 11, stamp=0)
        s.more(1, 0, table(17), 3)
        s.documents(1, table(22), 13)
        s.documents(2, table(22), 14)
        s.documents(3, table(22), 15)
        s.documents(0, table(22), 12)
        s.documents(1, table(22), 8, bad_stamp=True)
        seeds["mailboxes"] = s
        s = Script(exports)
        s.groups(0, table(13), group=10)
        s.documents(1, table(13), 4)
        s.more(0, 0, table(13), 1)
        s.more(1, 1, table(13), 1)
        s.call(1, 1, "close", table(0))
        s.groups(2, table(14), group=28)
        s.groups(3, table(15), group=29)
        s.documents(2, table(23), 29)
        seeds["interleaved"] = s
        s = Script(exports)
        s.groups(0, table(11), raw=b"C:\\DOCS\\\0junk")
        s.groups(1, table(11), raw=b"\xff\xff\xff")
        s.groups(2, table(11), group=30)
        s.groups(3, table(11), group=31)
        seeds["raw_groups"] = s
        if exports == 3:
            s = Script(exports)
            s.attributes(0, table(11), [0, 1, 3, 4, 11, 12])
            s.more(2, 0, table(11), 6)
            s.attributes(1, table(24), [21, 22, 23, 0])
            s.attributes(2, table(24), [1], atids=(0, 1, 2))
            seeds["attributes"] = s
            s = Script(exports)
            s.attributes(0, table(19), [13, 12, 11, 18, 19, 8])
            s.more(2, 0, table(19), 3)
            s.attributes(1, table(2), [0])
            seeds["attributes_mail"] = s
        for name, script in seeds.items():
            write(target, name, script.data())


# ---- mail messages as text --------------------------------------------------

def b64(data):
    import base64
    raw = base64.b64encode(data).decode()
    return "\n".join(raw[i:i + 76] for i in range(0, len(raw), 76)) + "\n"


def multipart(kind, boundary, parts, head="Subject: parts\nMIME-Version: 1.0\n"):
    body = "".join("--%s\n%s\n" % (boundary, p) for p in parts)
    return (head + 'Content-Type: multipart/%s; boundary="%s"\n\n' % (kind, boundary) +
            "Preamble.\n" + body + "--%s--\nEpilogue.\n" % boundary)


MESSAGES = {
    "plain": "From: Anna <anna@example.org>\nTo: b@example.org\nSubject: Hallo\n\nText.\n",
    "qp_utf8": "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\nContent-Type: text/plain; charset=utf-8\n"
               "Content-Transfer-Encoding: quoted-printable\n\nFu=C3=9Fb=C3=BCgel und Stra=\n"
               "=C3=9Fe=\n",
    "qp_latin1": "Subject: x\nContent-Type: text/plain; charset=iso-8859-1\n"
                 "Content-Transfer-Encoding: quoted-printable\n\nK=F6ln=\n=20am Rhein=3\n",
    "base64": "Subject: =?iso-8859-1?b?S/ZsbiBm/HI=?=\nContent-Type: text/plain; charset=utf-8\n"
              "Content-Transfer-Encoding: base64\n\n" +
              b64("Die Überweisung über 300 € ist da.".encode()),
    "cp1252_8bit": "Subject: x\nContent-Type: text/plain; charset=windows-1252\n"
                   "Content-Transfer-Encoding: 8bit\n\n\x84Gr\xfc\xdf Gott\x93 \x96 5 \x80\n",
    "no_charset_cp850": "Subject: x\n\nGr\x81\xe1e aus K\x94ln\n",
    "unknown_charset": "Subject: =?x-foo?q?a=FCb?=\nContent-Type: text/plain; charset=x-foo\n\n"
                       "Gr\xfc\xdfe\n",
    "alternative": multipart("alternative", "alt", [
        "Content-Type: text/plain\n\nPlain words",
        "Content-Type: text/html; charset=utf-8\n\n<p>Html &amp; <b>words</b></p>"]),
    "html_only": "Subject: h\nContent-Type: text/html; charset=iso-8859-1\n"
                 "Content-Transfer-Encoding: quoted-printable\n\n<html><style>x{}</style>"
                 "<script>y()</script><p>Caf&eacute; Gr=FC&szlig;e &#8364;</p></html>\n",
    "related_in_alternative": multipart("alternative", "a", [
        "Content-Type: application/rtf\n\n{\\rtf1 x}",
        multipart("related", "r", [
            "Content-Type: text/html\n\n<div>Inline</div>",
            "Content-Type: image/png\nContent-Transfer-Encoding: base64\n\n" +
            b64(b"\x89PNG\r\n\x1a\n")], head="")]),
    "attachments": multipart("mixed", "m", [
        "Content-Type: text/plain\n\nBody",
        'Content-Type: text/plain; name="a.txt"\nContent-Disposition: attachment; '
        'filename="a.txt"\nContent-Transfer-Encoding: base64\n\n' + b64(b"Attached text\n"),
        'Content-Type: application/octet-stream; name="=?utf-8?q?Pr=C3=BCf.pdf?="\n'
        'Content-Transfer-Encoding: base64\n\n' + b64(b"%PDF-1.4 Zauberwort"),
        "Content-Type: application/zip\nContent-Disposition: attachment;\n"
        " filename*0*=iso-8859-1''Gro%DFe%20;\n filename*1=\"Sammlung.zip\"\n\nPK"]),
    "forwarded": multipart("mixed", "f", [
        "Content-Type: text/plain\n\nSee below",
        "Content-Type: message/rfc822\n\nSubject: Inner\nFrom: =?utf-8?q?J=C3=B6rg?= "
        "<j@example.org>\nContent-Type: text/plain; charset=utf-8\n"
        "Content-Transfer-Encoding: quoted-printable\n\nInnen f=C3=BCnf"]),
    "undeclared_multipart": "From: c@example.com\nSubject: babyl\n\nMIME preamble.\n\n"
                            "--=_P\nContent-Type: text/plain\nContent-Transfer-Encoding: "
                            "quoted-printable\n\nGr=C3=BCnkohl\n--=_P\nContent-Type: "
                            "application/octet-stream\n\nWmF1\n--=_P--\n",
    "nested": ("Subject: n\n" + "".join('Content-Type: multipart/mixed; boundary="%d"\n\n--%d\n'
                                        % (i, i) for i in range(20)) +
               "Content-Type: text/plain\n\ndeep\n" +
               "".join("--%d--\n" % i for i in reversed(range(20)))),
    "nested_messages": "".join("Subject: l%d\nContent-Type: message/rfc822\n\n" % i
                               for i in range(15)) + "Subject: end\n\ninner\n",
    "no_boundary": "Subject: x\nContent-Type: multipart/mixed\n\nno parts here\n",
    "unclosed": "Subject: x\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
                "Content-Type: text/plain\n\nnever closed\n",
    "truncated_base64": "Subject: x\nContent-Type: text/plain\nContent-Transfer-Encoding: "
                        "base64\n\nRGllIMOcYmVy\nd2Vpc3",
    "groups_and_cc": "From: \"Last, First\" <f@example.org>\nTo: Team: a@x.org, B <b@x.org>;\n"
                     "Cc: =?windows-1252?q?Fran=E7ois?= <f@x.org>, bare@x.org\nSubject: g\n\n.\n",
    "crlf": "Subject: c\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n\r\nWagenr=C3=BCck=\r\nlauf\r\n",
    "garbage_header": "not a header line\n\nbody\n",
    "empty": "",
}


def message_text():
    for name, text in MESSAGES.items():
        write("message_text", name, text)


# ---- query text ----------------------------------------------------------

# A flags byte (bit 0 stemming off, 1 date order, 2 mail only, 3 German only),
# the text, then NUL-separated --in, --since and --until.
QUERIES = {
    "words": b"\x00invoice march",
    "inflection": b"\x00Rechnungen H\xc3\xa4user",
    "phrase": b'\x00"budget meeting" OR gift',
    "syntax": b"\x00report -draft NOT holiday (a OR b) c",
    "pure_not": b"\x00NOT gift",
    "pattern": b"\x00invoic* rech*",
    "fields": b"\x00subject:budget from:a.name@example.org to:x cc:y attachment:z text:w",
    "address": b"\x00a.name@example.org",
    "refused": b"\x00AND ( OR",
    "unknown_field": b"\x00nosuch:field",
    "filters": b"\x0ebudget\x00C:\\mail\x002024-01-01\x002024-12-31T23:59",
    "bad_date": b"\x00x\x00\x00last week",
    "control": b"\x01\x01\x02\x7f\x1b[0m\xff\xfe\xc3(",
    "unstemmed": b"\x01running invoices",
}


def query_text():
    for name, data in QUERIES.items():
        write("query_text", name, data)


def main():
    for target in ("list_requests_server", "list_requests_client", "mailbox_builder",
                   "previous_index", "language_lines", "index_readers", "mail_date",
                   "folder_rc", "message_text", "query_text"):
        shutil.rmtree(os.path.join(HERE, "corpus", target), ignore_errors=True)
    mail_dates()
    folder_rc()
    index_readers()
    previous_index()
    language_lines()
    mailbox_builder()
    list_requests()
    message_text()
    query_text()
    return 0


if __name__ == "__main__":
    sys.exit(main())
