#!/usr/bin/env bash
# Runs every benchmark against a build folder (./run bench). Figures go to standard output.
set -euo pipefail
BUILD=${1:?build folder}
cmake --build "$BUILD" -j "$(nproc)" --target bench_sha256_file >/dev/null
"$BUILD/bench/bench_sha256_file" "${SHA256_MIB:-1024}" "${SHA256_RUNS:-5}"
cmake --build "$BUILD" -j "$(nproc)" --target bench_bridge_throughput >/dev/null
"$BUILD/bench/bench_bridge_throughput" "${BRIDGE_MIB:-1024}" "${BRIDGE_ROUND_TRIPS:-20000}" "${BRIDGE_CONNECTIONS:-2000}" "${BRIDGE_ROUNDS:-5}"
cmake --build "$BUILD" -j "$(nproc)" --target bench_vsock_throughput vsock_test_init >/dev/null
"$BUILD/bench/bench_vsock_throughput" "${VSOCK_MIB:-64}" "${VSOCK_RUNS:-3}"
cmake --build "$BUILD" -j "$(nproc)" --target bench_bring_pack >/dev/null
"$BUILD/bench/bench_bring_pack" "${BRING_DB_MB:-200}" "${BRING_ROUNDS:-2}"
cmake --build "$BUILD" -j "$(nproc)" --target bench_disk_copy >/dev/null
"$BUILD/bench/bench_disk_copy" "${DISK_IMAGE_GIB:-20}" "${DISK_DATA_MIB:-1024}"
cmake --build "$BUILD" -j "$(nproc)" --target bench_qemu_guest bundle >/dev/null
# The bundled host binds the fixed loopback ports.
flock /tmp/tavrin-ports.lock "$BUILD/bench/bench_qemu_guest" "${GUEST_REQUESTS:-5000}" "${GUEST_CONCURRENCY:-32}"
cmake --build "$BUILD" -j "$(nproc)" --target bench_launch_to_running bundle >/dev/null
flock /tmp/tavrin-ports.lock "$BUILD/bench/bench_launch_to_running" "${LAUNCH_ROUNDS:-3}"
cmake --build "$BUILD" -j "$(nproc)" --target bench_connection_burst bundle >/dev/null
flock /tmp/tavrin-ports.lock "$BUILD/bench/bench_connection_burst" "${BURST_CONNECTIONS:-3000}" "${BURST_HOLD_SECONDS:-20}"
cmake --build "$BUILD" -j "$(nproc)" --target bench_qemu_boot_stress bundle >/dev/null
# Each host has a network of its own.
"$BUILD/bench/bench_qemu_boot_stress" "${STRESS_BOOTS:-200}" "${STRESS_SIDE_BY_SIDE:-4}"
