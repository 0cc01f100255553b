#!/usr/bin/env python3
"""Writes the seed inputs of tests/fuzz/corpus: small host scenarios.

An input is a list of 4-byte host actions (op, a, b, c); see run_one in
channel_fuzz.cpp. Run from anywhere: python3 tests/fuzz/make_corpus.py
"""
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")

# Host actions (op % 18) and hook actions ((b & 15) % 10) as the harness
# decodes them. Descriptor operands: 0..9 are the socketpair ends 900..909,
# 10 is -1, 11 is 1023, 12 is 1024, 13 is 5000.
OPEN, REG, SET_CLOSED, CLOSE, RECV, SEND, PEER_WRITE, PEER_SHUT, PEER_CLOSE = range(9)
PEER_DRAIN, WANT, LISTEN, QUEUE, POLL, LOOP1, DIRECT, SWEEP, ERASE = range(9, 18)
H_NOTHING, H_REG, H_CLOSE, H_SET_CLOSED, H_ERASE, H_RECV, H_SEND, H_NESTED, H_WANT, H_THROW = range(10)


def reg(probe, num, connected=1):
    return [REG, probe, num, connected]


def want(probe, bits):
    return [WANT, probe, bits, 0]


def hook(op, probe=0, operand=0, c=0):
    """Queues a hook action: the next hook that runs performs it."""
    return [QUEUE, operand * 6, op + (c << 4), probe]


def act(op, a=0, b=0, c=0):
    return [op, a, b, c]


NOTHING = hook(H_NOTHING)
P = act(POLL)

cases = {
    # 900 readable and writable, 901 readable; 900's read event erases 900:
    # its write event is skipped and 901 still gets its read.
    "read-event-erases-own-key": reg(0, 0) + reg(1, 1) + want(0, 3) + want(1, 1) + act(PEER_WRITE, 0, 0, 1)
    + act(PEER_WRITE, 0, 1, 1) + NOTHING * 4 + hook(H_ERASE, 0, 0) + P + P,
    "end-of-stream-in-read": reg(0, 0) + want(0, 1) + act(PEER_SHUT) + NOTHING * 2 + hook(H_RECV, 0, 10) + P + P
    + act(LOOP1),
    "broken-pipe-failure": reg(0, 1) + want(0, 2) + act(SEND, 0, 60, 1) + act(PEER_CLOSE, 0, 1) + act(SEND, 0, 61)
    + reg(1, 2) + want(1, 2) + act(PEER_CLOSE, 0, 2) + NOTHING * 2 + hook(H_SEND, 0, 60, 1) + P + P,
    "refused-and-unopened-keys": reg(0, 10) + reg(1, 12) + reg(2, 13) + reg(3, 11) + want(3, 1)
    + act(DIRECT, 4, 1) + act(DIRECT, 5, 0) + P + act(SET_CLOSED, 3) + P + act(SET_CLOSED, 4)
    + act(SET_CLOSED, 5) + act(SWEEP),
    "accepting-and-nested-pass": reg(0, 2, 0) + act(LISTEN) + want(0, 3) + act(PEER_WRITE, 0, 2, 3) + NOTHING * 2
    + hook(H_NESTED) + hook(H_NESTED) + P + act(CLOSE) + P,
    "replace-entry-in-read-event": reg(0, 0) + want(0, 3) + want(1, 3) + act(PEER_WRITE, 0, 0, 1) + NOTHING * 2
    + hook(H_REG, 1, 0, 1) + P + P + act(CLOSE, 1) + P,
    "one-probe-two-keys-swept": reg(0, 0, 0) + reg(0, 1, 0) + want(0, 3) + P + act(SET_CLOSED) + act(LOOP1)
    + act(LOOP1),
    "register-during-interest-walk": reg(0, 1) + want(0, 1) + want(1, 3) + want(2, 2) + hook(H_REG, 1, 2, 1)
    + hook(H_REG, 2, 0, 0) + hook(H_SET_CLOSED, 0) + P + P + P,
    # A hook throws in the first read event; the next pass runs normally.
    "hook-throws-mid-pass": reg(0, 0) + reg(1, 1) + want(0, 1) + want(1, 1) + act(PEER_WRITE, 0, 0, 1)
    + act(PEER_WRITE, 0, 1, 1) + NOTHING * 4 + hook(H_THROW) + P + P + act(PEER_SHUT, 0, 0) + act(RECV, 0, 69)
    + act(RECV, 0, 69) + hook(H_THROW) + act(RECV, 0, 69) + P,
    # Close and reopen a number between passes; a reset peer fails recv.
    "reopen-and-reset": reg(0, 0) + want(0, 1) + act(SEND, 0, 3) + act(PEER_WRITE, 0, 0, 2) + act(PEER_CLOSE, 0, 0)
    + act(RECV, 0, 5) + act(RECV, 0, 69) + P + act(OPEN, 0, 0) + reg(1, 0) + want(1, 3) + P + act(CLOSE, 1)
    + act(CLOSE, 1) + P,
}

os.makedirs(here, exist_ok=True)
for name, actions in cases.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes(x & 0xFF for x in actions))
