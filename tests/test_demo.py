"""The demo application end to end: the scripted client against the app under gunicorn
with two worker processes, on the shared Redis and MariaDB and the local peers."""

from __future__ import annotations

import importlib.util
import json
import os
import socket
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

import pytest
import requests

import kestrum

ROOT = Path(__file__).resolve().parents[1]
DEMO = ROOT / "examples" / "demo"

# The app runs under gunicorn and Flask, which come with the demo's extra only.
_missing = [name for name in ("flask", "gunicorn") if importlib.util.find_spec(name) is None]
if _missing:
    pytest.skip(
        f"the demo's extra is not installed (no {', '.join(_missing)}): "
        "pip install 'kestrum[demo]'",
        allow_module_level=True,
    )

sys.path.insert(0, str(DEMO))
try:
    import client as demo_client
    from local_peers import LocalPeers
finally:
    sys.path.remove(str(DEMO))

BUCKET = "kestrum-demo"


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _png_size(data: bytes) -> tuple[int, int]:
    """Walks the chunks, checking every CRC and the image data length; returns (w, h)."""
    assert data[:8] == demo_client.PNG_SIGNATURE
    pos, width, height, idat = 8, 0, 0, b""
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind, body = data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length : pos + 12 + length])
        assert zlib.crc32(kind + body) & 0xFFFFFFFF == crc, kind
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 2)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    assert kind == b"IEND"
    assert len(zlib.decompress(idat)) == height * (1 + 3 * width)
    return width, height


def _demo_env(services: dict[str, str], extra: dict[str, str]) -> dict[str, str]:
    env = dict(os.environ)
    env.update(services)
    env.update(extra)
    # gunicorn changes into examples/demo: the same kestrum, by absolute path.
    site = str(Path(kestrum.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(p for p in (site, env.get("PYTHONPATH", "")) if p)
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost"
    return env


@pytest.fixture(scope="module")
def demo(services, tmp_path_factory):
    run_dir = tmp_path_factory.mktemp("demo")
    peers = LocalPeers().start()
    port = _free_port()
    env = _demo_env(
        services,
        {
            **peers.environ(),
            "KESTRUM_DEMO_LOG_DIR": str(run_dir / "logs"),
            "KESTRUM_DEMO_BIND": f"127.0.0.1:{port}",
        },
    )
    output = open(run_dir / "app.out", "w+b")
    proc = subprocess.Popen(
        [sys.executable, "-m", "gunicorn", "-c", str(DEMO / "gunicorn.conf.py")],
        env=env,
        stdout=output,
        stderr=subprocess.STDOUT,
        start_new_session=True,
    )
    app = {
        "url": f"http://127.0.0.1:{port}",
        "proc": proc,
        "peers": peers,
        "log_file": str(run_dir / "logs" / "kestrum-demo.log"),
        "output": run_dir / "app.out",
        "env": env,
    }
    try:
        yield app
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        output.close()
        peers.stop()


def _app_output(demo) -> str:
    return demo["output"].read_text(errors="replace")[-3000:]


def test_demo_flow_end_to_end(demo):
    lines: list[str] = []
    try:
        seen = demo_client.run(
            demo["url"],
            log_file=demo["log_file"],
            out=lines.append,
            ready_timeout=60,
            app_pid=demo["proc"].pid,
        )
    except demo_client.DemoFailure as exc:
        pytest.fail(f"{exc}\n" + "\n".join(lines) + "\n--- app output:\n" + _app_output(demo))
    assert lines[-1].startswith("demo: all") and lines[-1].endswith("steps passed")

    # The grant made in one worker was followed by both, each through its own watcher.
    assert len(seen["allowed_pids"]) == 2
    assert seen["allowed_after_s"] <= 3.0
    # The granting worker changed its own policy at once; its watcher reloads within ~1 s.
    deadline = time.monotonic() + 5
    while True:
        reloads = demo_client._reload_lines(demo["log_file"], seen["run_id"])
        reload_pids = {line["process"] for line in reloads}
        if reload_pids >= {str(pid) for pid in seen["allowed_pids"]} or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert reload_pids >= {str(pid) for pid in seen["allowed_pids"]}

    # ServiceHpptClient forwarded the request's trace id and bearer token to the peer.
    orders = seen["orders"]
    calls = [
        r for r in demo["peers"].stock.requests if r.header("vek-traceid") == orders["traceid"]
    ]
    assert len(calls) == 1
    assert calls[0].method == "POST" and calls[0].path == "/stock"
    assert calls[0].header("Authorization").startswith("Bearer ey")
    assert calls[0].json() == {"items": sorted(orders["totals"])}

    # Rows came from the seeded table; the chart stored is a valid PNG of the totals.
    assert sum(row["qty"] for row in orders["orders"]) == sum(orders["totals"].values())
    assert {row["customer"] for row in orders["orders"]} >= {"alice", "bob"}
    name = orders["chart"]["name"]
    assert name.startswith("charts/")
    stored = demo["peers"].oss.object(BUCKET, name)
    assert stored is not None
    assert stored.headers["content-type"] == "image/png"
    assert stored.headers["content-disposition"] == "inline"
    assert _png_size(stored.body) == (320, 200)
    assert seen["chart_type"] == "image/png"

    # Every log line of the run is JSON with the request's context columns.
    logged = seen["log_lines"]
    # Which worker served the requests that log is gunicorn's choice: both may, or one only.
    # (The reload lines above already came from both workers into this one file.)
    assert logged and {line["process"] for line in logged} <= {str(p) for p in seen["allowed_pids"]}
    for line in logged:
        assert line["myapp"] == "kestrum-demo"
        assert line["myip"] == "127.0.0.1"
        assert line["path"].startswith("/")
    order_lines = [line for line in logged if line.get("event") == "orders"]
    assert order_lines and all(line["username"] == "bob" for line in order_lines)
    assert any(line.get("event") == "grant" and line["username"] == "alice" for line in logged)
    assert any(
        line["msg"] == f"http call http://{demo['peers'].stock.address}/stock" for line in logged
    )


def test_tokens_and_signatures_are_checked(demo):
    url = demo["url"]
    forged = "eyJhbGciOiJIUzI1NiJ9.eyJ1c2VyX25hbWUiOiJhbGljZSJ9.c2lnbmF0dXJl"
    resp = requests.get(url + "/orders", headers={"Authorization": f"Bearer {forged}"}, timeout=10)
    assert resp.status_code == 401

    resp = requests.post(url + "/signed", json={"order_id": 1}, timeout=10)  # never signed
    assert resp.status_code == 401
    resp = requests.post(url + "/signed", data="not json", timeout=10)
    assert resp.status_code == 400

    token = requests.post(
        url + "/login", json={"username": "alice", "password": "alice-pw"}, timeout=10
    ).json()["token"]
    resp = requests.post(
        url + "/admin/grant",
        json={"user": "bob", "role": "viewer"},
        headers={"Authorization": f"Bearer {token}"},
        timeout=10,
    )
    assert resp.status_code == 400
    assert resp.json()["error"] == "role must start with G- not viewer"


def test_prepare_names_a_missing_database(demo, tmp_path):
    env = _demo_env({}, {**demo["env"], "KESTRUM_MYSQL_PORT": str(_free_port())})
    env["KESTRUM_DEMO_LOG_DIR"] = str(tmp_path)
    done = subprocess.run(
        [sys.executable, str(DEMO / "prepare.py")],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 1
    message = [line for line in done.stderr.splitlines() if line.startswith("demo prepare:")]
    assert message, done.stderr
    port = env["KESTRUM_MYSQL_PORT"]
    assert (
        f"MySQL (db at 127.0.0.1:{port}) failed [is it running? scripts/services start]"
        in (message[0])
    )
    assert "Connection refused" in message[0]


def test_client_names_an_absent_app():
    lines: list[str] = []
    with pytest.raises(demo_client.DemoFailure, match="did not answer|not ready"):
        demo_client.run(f"http://127.0.0.1:{_free_port()}", out=lines.append, ready_timeout=0.5)


def test_a_stopped_peer_is_named(demo):
    """Runs last: it stops the module's stock peer."""
    demo["peers"].stock.stop()
    resp = requests.get(demo["url"] + "/health", params={"deep": "1"}, timeout=30)
    assert resp.status_code == 503
    report = resp.json()["services"]
    assert {k for k, v in report.items() if v != "ok"} == {"stock"}
    assert f"the stock service (stock at {demo['peers'].stock.address}) failed" in report["stock"]
    assert "local_peers.py" in report["stock"]

    token = requests.post(
        demo["url"] + "/login", json={"username": "alice", "password": "alice-pw"}, timeout=10
    ).json()["token"]
    resp = requests.get(
        demo["url"] + "/orders", headers={"Authorization": f"Bearer {token}"}, timeout=30
    )
    assert resp.status_code == 503
    assert resp.json()["service"] == "stock"
    logged = [json.loads(x) for x in Path(demo["log_file"]).read_text().splitlines()]
    assert any(
        line.get("event") == "service_failure" and line["msg"]["service"] == "stock"
        for line in logged
    )
