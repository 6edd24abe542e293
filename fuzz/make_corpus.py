#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ (committed; rerun after a format change).

Binary seeds are built here byte by byte; the one ELF from a toolchain is a tiny static
program compiled with cc, when cc is present."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
RS = "\x1e"  # record separator of the multi-record targets
NIGHT = 1799978400  # 02:00 UTC, where the update targets' clock starts
UUID = "6f1c2a4e-3b7d-4e2a-9c1f-0a1b2c3d4e5f"


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogateescape")
    elif not isinstance(data, bytes):
        data = json.dumps(data, separators=(",", ":")).encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def j(o):
    return json.dumps(o, separators=(",", ":"))


# --- native code: Mach-O and ELF --------------------------------------------------------

def section(name, seg, addr, size, offset):
    return struct.pack("<16s16sQQIIIIIIII", name.encode(), seg.encode(), addr, size, offset, 0, 0, 0,
                       0x80000400, 0, 0, 0)


def segment(name, sections, fileoff, filesize):
    cmdsize = 72 + 80 * len(sections)
    head = struct.pack("<II16sQQQQiiII", 0x19, cmdsize, name.encode(), 0x100000000, 0x4000, fileoff,
                       filesize, 5, 5, len(sections), 0)
    return head + b"".join(sections)


def macho(cmds, body):
    sizeofcmds = sum(len(c) for c in cmds)
    header = struct.pack("<IiiIIIII", 0xFEEDFACF, 0x0100000C, 0, 2, len(cmds), sizeofcmds, 0, 0)
    return header + b"".join(cmds) + body


def thin(code=b"\x1f\x20\x03\xd5" * 4 + b"\xc0\x03\x5f\xd6", extra_first=False):
    # A __PAGEZERO-like segment without sections, then __TEXT with __text (and __stubs first).
    zero = segment("__PAGEZERO", [], 0, 0)
    n_sect = 2 if extra_first else 1
    head_len = 32 + len(zero) + 72 + 80 * n_sect
    sects = []
    if extra_first:
        sects.append(section("__stubs", "__TEXT", 0x100000000, 4, head_len))
        code_off = head_len + 4
    else:
        code_off = head_len
    sects.append(section("__text", "__TEXT", 0x100000000 + code_off, len(code), code_off))
    text = segment("__TEXT", sects, 0, code_off + len(code))
    body = (b"\x00" * 4 if extra_first else b"") + code
    return macho([zero, text], body)


def fat(slice_bytes):
    header = struct.pack(">II", 0xCAFEBABE, 1)
    arch = struct.pack(">iiIII", 0x0100000C, 0, 4096, len(slice_bytes), 14)
    return header + arch + b"\x00" * (4096 - 8 - 20) + slice_bytes


def elf(code=b"\x90" * 8 + b"\xc3"):
    # ELF64 LE: header, .text, .shstrtab, section headers (null, .text, .shstrtab).
    strtab = b"\x00.text\x00.shstrtab\x00"
    text_off = 64
    str_off = text_off + len(code)
    sh_off = (str_off + len(strtab) + 7) & ~7
    pad = sh_off - (str_off + len(strtab))
    ehdr = struct.pack("<16sHHIQQQIHHHHHH", b"\x7fELF\x02\x01\x01" + b"\x00" * 9, 2, 62, 1, 0x401000, 0,
                       sh_off, 0, 64, 56, 0, 64, 3, 2)
    null = b"\x00" * 64
    text = struct.pack("<IIQQQQIIQQ", 1, 1, 6, 0x401000, text_off, len(code), 0, 0, 16, 0)
    shstr = struct.pack("<IIQQQQIIQQ", 7, 3, 0, 0, str_off, len(strtab), 0, 0, 1, 0)
    return ehdr + code + strtab + b"\x00" * pad + null + text + shstr


def compiled_elf():
    cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not cc:
        return None
    with tempfile.TemporaryDirectory() as d:
        src, out = os.path.join(d, "t.c"), os.path.join(d, "t")
        with open(src, "w") as f:
            f.write("void _start(void) { for (;;) {} }\n")
        r = subprocess.run([cc, "-Os", "-s", "-static", "-nostdlib", "-Wl,--build-id=none", "-o", out, src],
                           capture_output=True)
        if r.returncode != 0:
            return None
        with open(out, "rb") as f:
            return f.read()


def native():
    t = "native_code_digest"
    m = thin()
    put(t, "macho-thin", m)
    put(t, "macho-two-sections", thin(extra_first=True))
    put(t, "macho-no-text", macho([segment("__PAGEZERO", [], 0, 0)], b""))
    put(t, "macho-cut-in-header", m[:31])
    put(t, "macho-cut-in-commands", m[:32 + 72 + 40])
    put(t, "macho-cut-in-code", m[:-4])
    put(t, "fat-arm64", fat(m))
    e = elf()
    put(t, "elf-tiny", e)
    put(t, "elf-cut-in-sections", e[:-40])
    put(t, "elf-cut-in-header", e[:40])
    c = compiled_elf()
    if c:
        put(t, "elf-compiled", c)


# --- release manifest -------------------------------------------------------------------

DIGEST = "0" * 63 + "1"


def manifests():
    t = "release_manifest"
    base = {
        "schema": 1, "releaseID": "2026.12.1-rc1", "build": "42", "arch": "arm64", "minimumOS": "5.10",
        "hostProtocol": 1, "minimumPeer": 1,
        "files": {"Contents/MacOS/Tavrin": DIGEST,
                  "Contents/Library/LoginItems/Tavrin Host.app/Contents/MacOS/Tavrin Host": DIGEST},
    }
    put(t, "valid", j(base))
    put(t, "valid-guest-patch", j(dict(base, guestPatch="mac-stack-v1", minimumOS="5.10.0",
                                       files=dict(base["files"], **{"Contents/Resources/GuestUpdate/patch.tar": DIGEST}))))
    put(t, "valid-pretty", json.dumps(base, indent=2))
    put(t, "schema-float", j(dict(base, schema=1.0)))
    put(t, "schema-2", j(dict(base, schema=2)))
    put(t, "build-zero", j(dict(base, build="0")))
    put(t, "minimum-os-one-part", j(dict(base, minimumOS="14")))
    put(t, "arch-x86", j(dict(base, arch="x86_64")))
    put(t, "guest-patch-other", j(dict(base, guestPatch="other")))
    put(t, "missing-files", j({k: v for k, v in base.items() if k != "files"}))
    put(t, "files-not-text", j(dict(base, files={"a": 1})))
    put(t, "not-object", "[1,2,3]")


# --- JSON state files -------------------------------------------------------------------

def json_files():
    t = "json_reader"
    put(t, "host-status", j({"state": "running", "pid": 4242, "updatedAt": NIGHT}))
    put(t, "files-folder", j({"path": "/home/someone/Tavrin Files", "enabled": True}))
    put(t, "update-journal", j({"phase": "guest-activating", "kind": "legacy-cold", "nonce": UUID}))
    put(t, "nested", '{"a":{"b":[1,2.5,-3e10,"\\u00e9\\ud83d\\ude00",null,true]}}')
    put(t, "not-object", "[]")
    put(t, "truncated", '{"phase":"upd')


# --- the guest's host-link requests -----------------------------------------------------

def guest_requests():
    t = "guest_request"
    put(t, "open-url", "open-url https://example.org/help?x=1#top\n")
    put(t, "open-url-http", "open-url http://example.org/\n")
    put(t, "open-url-no-host", "open-url https:///path\n")
    put(t, "open-url-userinfo", "open-url https://user:pw@[::1]:8443/a\r\n")
    put(t, "bring-scan", "bring-scan\n")
    put(t, "bring-status", "  bring-status\n")
    put(t, "bring-pack", "bring-pack photos,notes,,unknown\n")
    put(t, "bring-clear", "bring-clear\n")
    put(t, "unicode-space", "\u3000\u2028open-url https://example.org/\u00a0\n")
    put(t, "not-utf8", b"open-url https://example.org/\xff\xfe\n")
    put(t, "unknown", "hello\n")


# --- the command socket's lines ---------------------------------------------------------

def command_lines():
    t = "command_line"
    lines = "post open-tavrin\nmenu\nwatch\nrun startOS:\ncheck 1 1\nfield 2 some text\nanswer 3 1001\r\n"
    put(t, "all-verbs", "\x07" + lines)
    put(t, "one-read", "\x3f" + lines)
    put(t, "long-line-small-limit", "\x85" + "post " + "x" * 40 + "\nmenu\n")
    put(t, "bad-numbers", "\x01answer 99999999999999999999 1\nanswer 1 100000\ncheck x 2\nmenu extra\n")


# --- admission answers ------------------------------------------------------------------

def admission():
    t = "admission"
    work = j([{"name": "Replying in a chat"}, {"name": "Task nightly digest"}, {}])
    status = j({"waiting_for": [{"name": "Scheduled job backup"}], "installed": "1.0.0"})
    health = j({"queue": {"liveness_available": True, "active": 1, "queued": 0}, "upstream_reachable": False})
    lease = j({"ok": False, "message": "Hermes is still working"})
    put(t, "busy", RS.join([work, status, health, lease]))
    put(t, "quiet", RS.join(["[]", "{}", j({"queue": {"liveness_available": True, "active": 0, "queued": 0}}),
                             j({"ok": True})]))
    put(t, "work-error", RS.join([j({"error": "down"}), "{}", "{}", j({"error": "shell_token_required"})]))
    put(t, "huge-counts", RS.join(["[]", "{}", j({"queue": {"liveness_available": True,
                                                             "active": 18446744073709551615,
                                                             "queued": 9223372036854775807}}),
                                   j({"message": "maintenance_recovery_required"})]))
    put(t, "no-status", RS.join(["[]"]))


# --- the OS updater ---------------------------------------------------------------------

def status(**kw):
    s = {"installed": "1.0.0", "update_available": True, "installing": False, "latest": "1.1.0"}
    s.update(kw)
    return j(s)


def update_answers():
    t = "update_answers"
    common = [
        "update-check " + j({"mode": "auto", "due": True, "update_available": True, "latest": "1.1.0",
                             "installed": "1.0.0"}),
        "freeze " + j({"frozen": True}),
        "thaw " + j({"thawed": True}),
        "update-now " + j({"started": True}),
        "update-auto " + j({"started": True}),
        "update-request-clear " + j({"ok": True}),
        "update-headsup " + j({"ok": True}),
    ]
    put(t, "automatic", RS.join(["update-inbox {}", "update-status " + status()] + common))
    put(t, "requested", RS.join(["update-inbox " + j({"request": {"target": "1.1.0", "requested_at": NIGHT}}),
                                 "update-status " + status()] + common))
    put(t, "requested-when-idle",
        RS.join(["update-inbox " + j({"request": {"target": "1.1.0", "when_idle": True, "requested_at": NIGHT}}),
                 "update-status " + status()] + common))
    put(t, "postponed", RS.join(["update-inbox " + j({"postponed": {"at": NIGHT}}), "update-status " + status()]))
    put(t, "install-failed", RS.join(["update-inbox {}", "update-status " + status(failed=True, failure_reason="disk full")]
                                     + common))
    put(t, "installed", RS.join(["update-inbox {}", "update-status " + status(installed="1.1.0", update_available=False,
                                                                            receipt="ok")] + common))
    put(t, "installs", RS.join(["update-inbox {}", "update-status " + status(), "update-status " + status(installing=True),
                                "update-status " + status(installed="1.1.0", update_available=False, receipt="ok")]
                               + common))
    put(t, "skipped", RS.join(["update-inbox {}", "update-check " + j({"skipped": "battery"})]))
    put(t, "testers", RS.join(["testers-channel " + j({"channel": "latest"}), "update-inbox {}",
                               "update-status " + status()] + common))


def journals():
    t = "update_journal"
    for phase in ["stopping", "copying", "booting", "updating", "verifying", "restoring"]:
        put(t, "phase-" + phase, j({"phase": phase, "id": UUID, "target": "1.1.0", "kind": "automatic",
                                    "updateStartedAt": NIGHT - 600, "updatedAt": NIGHT - 60}))
    put(t, "done-failed", j({"phase": "done", "result": "failed", "reason": "The installer said: x",
                             "copyKeptUntil": NIGHT + 3600, "failedTarget": "1.1.0"}))
    put(t, "done-ok", j({"phase": "done", "result": "ok", "copyKeptUntil": NIGHT - 1}))
    put(t, "postponed", j({"postponedUntil": NIGHT + 10800, "postponedNight": "2026-12-15", "channel": "latest"}))
    put(t, "bad-target", j({"phase": "updating", "id": "x" * 80, "target": "../1.1.0 now", "updateStartedAt": "soon"}))


def state_files():
    t = "update_state_files"
    put(t, "first-setup-wanted", j({"state": "wanted"}))
    put(t, "first-setup-seen", j({"state": "wanted", "seen": NIGHT - 60}))
    put(t, "first-setup-stale", j({"state": "wanted", "seen": NIGHT - 7200}))
    put(t, "activity-recording", j({"pid": 1, "at": NIGHT - 10, "recording": True}))
    put(t, "activity-old", j({"pid": 1, "at": NIGHT - 1000}))
    put(t, "both", j({"state": "wanted", "seen": NIGHT - 30, "pid": 1, "at": NIGHT, "recording": False}))


def guest_update_files():
    t = "guest_update_files"
    app = "/nonexistent/Tavrin.app"
    journal = {"phase": "guest-activating", "kind": "legacy-cold", "nonce": UUID, "appPath": app,
               "dataHome": "/dev/shm/x/data/Tavrin MVP", "diskIdentity": "2049:1234", "releaseID": "2026.12.1"}
    request = {"nonce": UUID, "pid": 1, "appPath": app, "peer": 1, "expires": NIGHT + 600, "maintenance": True}
    manifest = {"version": "0.3.9"}
    receipt = {"transactionNonce": UUID}
    put(t, "cold", RS.join([j(journal), j(request), j(request), j(manifest), "{}", j(receipt)]))
    put(t, "activated", RS.join([j(dict(journal, phase="guest-activated")), j(dict(request, pid=2**40)),
                                 j(dict(request, nonce="not-a-uuid")), j({"version": "0.4.0"}),
                                 j({"diskIdentity": "2049:1234"})]))
    put(t, "patch", RS.join([j(dict(journal, kind="patch", phase="native-activated")), j(dict(request, pid=-1))]))


def lease():
    t = "lease_journal"
    put(t, "token", j({"token": UUID}))
    put(t, "escaped", '{"token":"\\u00e9\\u0000x"}')
    put(t, "not-text", j({"token": 5}))


# --- the vsock device: guest packets and QEMU's vhost-user messages -------------------------

def vsock_packet(op, src_port=40000, dst_port=9101, payload=b"", flags=0, buf_alloc=262144, fwd_cnt=0):
    return struct.pack("<QQIIIHHIII", 3, 2, src_port, dst_port, len(payload), 1, op, flags, buf_alloc,
                       fwd_cnt) + payload


def vsock_packets():
    request, response, rst, shutdown, rw, update, ask = 1, 2, 3, 4, 5, 6, 7
    put("vsock_packets", "connect", vsock_packet(request))
    put("vsock_packets", "connect_refused", vsock_packet(request, dst_port=7000))
    put("vsock_packets", "data", vsock_packet(request) + vsock_packet(rw, payload=b"open-url x\n"))
    put("vsock_packets", "credit", vsock_packet(request, buf_alloc=100) + vsock_packet(ask) +
        vsock_packet(update, buf_alloc=4096, fwd_cnt=100))
    put("vsock_packets", "shutdown", vsock_packet(request) + vsock_packet(rw, payload=b"bye") +
        vsock_packet(shutdown, flags=2) + vsock_packet(shutdown, flags=3))
    put("vsock_packets", "reset", vsock_packet(request) + vsock_packet(rst))
    put("vsock_packets", "unknown", vsock_packet(response, src_port=1) + vsock_packet(9))
    put("vsock_packets", "overrun", vsock_packet(request) + vsock_packet(rw, payload=b"x" * 70000))


def vhost(request, payload=b"", flags=1):
    return struct.pack("<III", request, flags, len(payload)) + payload


def vhost_user_messages():
    put("vhost_user_message", "get_features", vhost(1))
    put("vhost_user_message", "set_features", vhost(2, struct.pack("<Q", (1 << 32) | (1 << 30))))
    region = struct.pack("<QQQQ", 0, 256 << 20, 0x7f0000000000, 0)
    put("vhost_user_message", "mem_table", vhost(5, struct.pack("<II", 1, 0) + region, flags=9))
    put("vhost_user_message", "mem_table_two", vhost(5, struct.pack("<II", 2, 0) + region + region))
    put("vhost_user_message", "vring_num", vhost(8, struct.pack("<II", 0, 128)))
    put("vhost_user_message", "vring_addr", vhost(9, struct.pack("<IIQQQQ", 1, 0, 0x7f0000001000,
                                                                   0x7f0000003000, 0x7f0000002000, 0)))
    put("vhost_user_message", "vring_kick", vhost(12, struct.pack("<Q", 1 | (1 << 8))))
    put("vhost_user_message", "get_config", vhost(24, struct.pack("<III", 0, 8, 0) + bytes(8)))
    put("vhost_user_message", "set_config", vhost(25, struct.pack("<III", 4, 4, 0) + b"\x01\x02\x03\x04"))
    put("vhost_user_message", "vring_enable", vhost(18, struct.pack("<II", 0, 1), flags=9))


def main():
    if os.path.isdir(ROOT) and "--keep" not in sys.argv:
        shutil.rmtree(ROOT)
    for f in (native, manifests, json_files, guest_requests, command_lines, admission, update_answers, journals,
              state_files, guest_update_files, lease, vsock_packets, vhost_user_messages):
        f()


if __name__ == "__main__":
    main()
