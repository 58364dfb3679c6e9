#!/usr/bin/env python3
"""Writes the Babyl test mailbox babyl.rmail with Python's mailbox.Babyl, and
babyl_expected.txt: per message that has a Message-Id, its key, the offset
and the length of its visible headers and body in the file (tab-separated).

The range of a message runs from the line after its "*** EOOH ***" line to
the end of its last line's text: the line end that the writer adds before
the closing 0x1F is no part of the message. Run once; the outputs are kept
beside this script.
"""
import email.message
import mailbox
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BOX = os.path.join(HERE, "babyl.rmail")


def plain(headers, body):
    """A message parsed from its raw bytes, so 8-bit text stays as written."""
    raw = "".join("%s: %s\n" % hv for hv in headers) + "\n" + body
    return email.message_from_bytes(raw.encode("utf-8"))


MESSAGES = [
    plain([("From", "anna@example.org"), ("To", "bert@example.org"),
           ("Subject", "Das Treffen"), ("Date", "Tue, 3 Mar 1998 14:05:09 +0100"),
           ("Message-Id", "<m1@example.org>")],
          "Hallo Bert,\n\ndas Treffen ist am Montag. Die Halle ist gross.\n\nAnna\n"),
    plain([("From", "carl@example.com"), ("Subject", "The report"),
           ("Date", "4 Apr 1999 09:10 GMT"), ("Message-Id", "<m2@example.com>")],
          "It is done.\nThe figures are in the attachment if you need them.\n"),
    # A body without a final line end.
    plain([("From", "dora@example.net"), ("Subject", "kurz"),
           ("Date", "Wed, 5 May 2004 10:11:12 +0200"), ("Message-Id", "<m3@example.net>")],
          "no final line end"),
    # UTF-8 text, and a body ending in an empty line.
    plain([("From", "emil@example.de"), ("Subject", "Gr\u00fc\u00dfe"),
           ("Date", "Thu, 6 Jun 2005 11:12:13 +0200"), ("Message-Id", "<m4@example.de>"),
           ("Content-Type", "text/plain; charset=utf-8")],
          "Ein s\u00fc\u00dfes und gro\u00dfes Dankesch\u00f6n.\n\n"),
    # No subject.
    plain([("From", "fritz@example.org"), ("Date", "7 Jul 06 12:13:14"),
           ("Message-Id", "<m5@example.org>")],
          "Without a subject line.\n"),
    # No Message-Id: no record.
    plain([("From", "gus@example.org"), ("Subject", "anonymous"),
           ("Date", "8 Aug 2007 13:14:15")],
          "Nobody knows this one.\n"),
]


def main():
    if os.path.exists(BOX):
        os.remove(BOX)
    box = mailbox.Babyl(BOX, create=True)
    keys = [box.add(m) for m in MESSAGES]
    # A message handed over as raw bytes takes the writer's other path.
    keys.append(box.add(
        b"From: hanna@example.org\nSubject: Die Liste\n"
        b"Date: Tue, 9 Sep 2008 14:15:16 +0200\nMessage-Id: <m7@example.org>\n\n"
        b"the list is attached\nund der Rest ist hier\n"))
    box.flush()
    box.close()

    data = open(BOX, "rb").read()
    box = mailbox.Babyl(BOX)
    box._lookup()
    lines = []
    for k in keys:
        start, stop = box._toc[k]
        eooh = data.index(b"*** EOOH ***\n", start) + len(b"*** EOOH ***\n")
        text = data[eooh:stop]
        msg = box.get_message(k)
        # The visible headers as the reader gives them end in the blank line.
        visible_bytes = bytes(msg.get_visible())
        body = msg.get_payload(decode=False)
        if isinstance(body, str):
            body = body.encode("utf-8", "surrogateescape")
        # The range is exactly the visible headers, the blank line and the body.
        assert visible_bytes.endswith(b"\n\n") and text == visible_bytes + body, (k, text)
        mid = msg["Message-Id"]
        if mid is None:
            continue
        lines.append("%s\t%d\t%d\n" % (mid.strip("<>"), eooh, len(text)))
    box.close()
    with open(os.path.join(HERE, "babyl_expected.txt"), "w") as f:
        f.writelines(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
