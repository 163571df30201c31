#!/usr/bin/env python3
"""Checks examples/kubernetes against the program, as far as it can be without a cluster: the
manifests parse as YAML; each workload's config file from the ConfigMap, with the Secret's files
where the pod mounts them, passes lynstun --check-config with the workload's own arguments; the
probes ask the paths the program serves (/readyz, /healthz) on the port its metrics listen on,
the STUN ports are the ones the config binds; and the program started on that config answers
200 on both paths.

usage: check_manifests.py FOLDER LYNSTUN"""
import glob
import os
import re
import shlex
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import yaml

# Stand-ins for what the pod learns at run time (node addresses); the check binds nothing.
SAMPLE_VALUES = {"HOST_IP": "198.51.100.1", "other": "198.51.100.2", "ADVERTISE": ""}
failures = []


def fail(text):
    failures.append(text)
    print("manifests: " + text, file=sys.stderr)


def container_args(container):
    """The program's arguments, from args or from the exec line of a shell wrapper."""
    command = container.get("command", [])
    args = container.get("args", [])
    if command[:2] != ["/bin/sh", "-c"]:
        return list(args)
    line = next(l for l in args[0].replace("\\\n", " ").splitlines() if "exec lynstun" in l)
    line = re.sub(r"\$\{(\w+):\+[^}]*\}", lambda m: "", line)  # optional parts left out
    line = re.sub(r"\$\{?(\w+)\}?", lambda m: SAMPLE_VALUES[m.group(1)], line)
    return shlex.split(line)[2:]  # after "exec lynstun"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def option(text, name):
    found = re.search(r"^\s*" + re.escape(name) + r"\s*=\s*(\S+)", text, re.M)
    return found.group(1) if found else None


def main(folder, program):
    docs = []
    for path in sorted(glob.glob(os.path.join(folder, "*.yaml"))):
        try:
            with open(path) as f:
                docs += [(path, d) for d in yaml.safe_load_all(f) if d]
        except yaml.YAMLError as e:
            fail(f"{path} does not parse: {e}")
    kinds = {d["kind"] for _, d in docs}
    for kind in ("ConfigMap", "Secret", "Deployment", "DaemonSet", "Service",
                 "PodDisruptionBudget"):
        if kind not in kinds:
            fail(f"no {kind} in {folder}")
    config_maps = {d["metadata"]["name"]: d["data"] for _, d in docs if d["kind"] == "ConfigMap"}
    secrets = {d["metadata"]["name"]: d["stringData"] for _, d in docs if d["kind"] == "Secret"}

    for path, d in docs:
        if d["kind"] not in ("Deployment", "DaemonSet"):
            continue
        name = f"{d['kind']} {d['metadata']['name']}"
        pod = d["spec"]["template"]["spec"]
        volumes = {v["name"]: v for v in pod.get("volumes", [])}
        container = pod["containers"][0]
        ports = {p["name"]: p for p in container["ports"]}
        with tempfile.TemporaryDirectory() as tmp:
            # The pod's files, under tmp: config files by subPath, secrets as folders.
            files = {}
            for mount in container.get("volumeMounts", []):
                volume = volumes[mount["name"]]
                if "configMap" in volume:
                    files[mount["mountPath"]] = config_maps[volume["configMap"]["name"]][
                        mount["subPath"]]
                else:
                    for key, value in secrets[volume["secret"]["secretName"]].items():
                        files[mount["mountPath"] + "/" + key] = value
            for target, text in files.items():
                os.makedirs(os.path.dirname(tmp + target), exist_ok=True)
                with open(tmp + target, "w") as f:
                    f.write(text.replace("/etc/lynstun/", tmp + "/etc/lynstun/"))
            args = container_args(container)
            config_path = args[args.index("--config") + 1]
            config = files[config_path]
            args[args.index("--config") + 1] = tmp + config_path
            check = subprocess.run([program, "--check-config"] + args, capture_output=True,
                                   text=True)
            if check.returncode != 0:
                fail(f"{name}: --check-config fails: {check.stderr.strip()}")

            # Probe paths and ports as the program serves them.
            metrics_port = int(option(config, "metrics").rsplit(":", 1)[1])
            for probe, wanted in (("readinessProbe", "/readyz"), ("livenessProbe", "/healthz")):
                get = container[probe]["httpGet"]
                port = get["port"]
                port = ports[port]["containerPort"] if isinstance(port, str) else port
                if get["path"] != wanted or port != metrics_port:
                    fail(f"{name}: {probe} asks {get['path']} on {port}, the program serves "
                         f"{wanted} on {metrics_port}")
            bind = option(config, "bind")
            stun_port = int(bind.rsplit(":", 1)[1]) if bind else int(option(config, "port"))
            if ports["stun"]["containerPort"] != stun_port:
                fail(f"{name}: port stun is {ports['stun']['containerPort']}, the config binds "
                     f"{stun_port}")

            # The program on this config answers both probes (on loopback ports of its own).
            local = ["--config", tmp + config_path, "--headless", "--metrics", "127.0.0.1:0"]
            if bind:
                local += ["--bind", "127.0.0.1:0"]
            else:
                local += ["--host", "127.0.0.1", "--port", str(free_port())]
                if "--other-host" in args:
                    local += ["--other-host", "127.0.0.2", "--other-port", str(free_port())]
            run = subprocess.Popen([program] + local, stderr=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, text=True)
            try:
                served = None
                for line in run.stderr:
                    found = re.search(r"metrics on http://(\S+)/metrics", line)
                    if found:
                        served = found.group(1)
                        break
                if not served:
                    fail(f"{name}: the program on this config did not start")
                    continue
                for wanted in ("/readyz", "/healthz"):
                    status = 0
                    for _ in range(20):
                        try:
                            status = urllib.request.urlopen(f"http://{served}{wanted}",
                                                            timeout=5).status
                            break
                        except Exception:
                            time.sleep(0.1)
                    if status != 200:
                        fail(f"{name}: {wanted} answers {status}, not 200")
            finally:
                run.terminate()
                run.wait(timeout=10)
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
