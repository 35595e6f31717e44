#!/usr/bin/env bash
# The ceiling of s3_sink on this machine: how fast curl can push one file into it as a single PUT, and as sixteen
# UploadParts in parallel, both with x-amz-checksum-crc32 sent and checked. An upload benchmark that reaches these
# figures is measuring the sink, not the engine. For scale, the same curl runs into nginx on such a machine gave
# about 0.8 GB/s for one stream and 1.8 GB/s for sixteen.
#
# usage: bench/sink_ceiling.sh [--size BYTES|4G] [--dir DIR] [--streams N] [--runs N] [--sink PATH]
#   --size     the file's size, with an optional K/M/G suffix (binary units; default 4G)
#   --dir      where the file and its parts go (default /tmp; needs twice the size free)
#   --streams  parallel part streams (default 16)
#   --runs     timings of each kind; each is printed and the best counts (default 3)
#   --sink     the s3_sink executable (default build/release/s3_sink of this tree)
# The file is read once into the page cache before timing, so the disk is not what is measured; only the uploads
# are timed (the parts are cut beforehand). MB/s are 10^6 bytes per second.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
size=4G
dir=/tmp
streams=16
runs=3
sink=$root/build/release/s3_sink

while (($#)); do
  case $1 in
    --size) size=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --streams) streams=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --sink) sink=$2; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "sink_ceiling: unknown argument $1" >&2; exit 2 ;;
  esac
done

bytes=$(numfmt --from=iec "$size")
[[ -x $sink ]] || { echo "sink_ceiling: no sink at $sink (build the s3_sink target)" >&2; exit 1; }
((streams >= 1 && streams <= 10000)) || { echo "sink_ceiling: --streams out of 1..10000" >&2; exit 2; }
((bytes >= streams)) || { echo "sink_ceiling: --size smaller than one byte per stream" >&2; exit 2; }

work=$(mktemp -d "$dir/sink_ceiling.XXXXXX")
sink_pid=
cleanup() {
  [[ -n $sink_pid ]] && kill -INT "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

now_ns() { date +%s%N; }
mb_per_s() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.0f", b / 1e6 / (ns / 1e9) }'; }

echo "making a $size file ($bytes bytes) in $work"
head -c "$bytes" /dev/urandom >"$work/file"
part_size=$(((bytes + streams - 1) / streams))
split -b "$part_size" -d -a 5 "$work/file" "$work/part."
parts=("$work"/part.*)  # the glob sorts, and the suffixes are numbered
((${#parts[@]} == streams)) || { echo "sink_ceiling: cut ${#parts[@]} parts, not $streams" >&2; exit 1; }

# The checksums the uploads send, from zlib through Python: the whole file's (also what the completion must fold
# the parts into) and each part's. Reading them warms the page cache.
mapfile -t crcs < <(python3 - "$work/file" "$part_size" <<'EOF'
import base64, sys, zlib
path, part_size = sys.argv[1], int(sys.argv[2])
b64 = lambda c: base64.b64encode(c.to_bytes(4, "big")).decode()
whole, parts = 0, []
with open(path, "rb") as f:
    while chunk := f.read(part_size):
        whole = zlib.crc32(chunk, whole)
        parts.append(zlib.crc32(chunk))
print(b64(whole))
for c in parts:
    print(b64(c))
EOF
)
whole_crc=${crcs[0]}
cat "${parts[@]}" >/dev/null

"$sink" >"$work/sink.log" 2>&1 &
sink_pid=$!
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/sink.log")
  [[ -n $port ]] && break
  sleep 0.05
done
[[ -n ${port:-} ]] || { echo "sink_ceiling: the sink did not start:" >&2; cat "$work/sink.log" >&2; exit 1; }
base=http://127.0.0.1:$port/storage/velmora-spaces/ceiling
echo "sink on 127.0.0.1:$port ($(nproc) hardware threads, load average $(cut -d' ' -f1-3 /proc/loadavg))"

# One PUT of the whole file.
best_one=0
for run in $(seq "$runs"); do
  t0=$(now_ns)
  code=$(curl -sS -o "$work/one.out" -w '%{http_code}' -T "$work/file" -H "x-amz-checksum-crc32: $whole_crc" \
    "$base/one-$run.bin")
  t1=$(now_ns)
  [[ $code == 200 ]] || { echo "sink_ceiling: single PUT answered $code" >&2; cat "$work/one.out" >&2; exit 1; }
  rate=$(mb_per_s "$bytes" $((t1 - t0)))
  echo "one stream, run $run: $rate MB/s"
  if ((rate > best_one)); then best_one=$rate; fi
done

# The parts of one multipart upload in parallel, then its completion, whose folded CRC must be the whole file's.
best_many=0
for run in $(seq "$runs"); do
  upload_id=ceiling-$run-$$
  pids=()
  t0=$(now_ns)
  for i in "${!parts[@]}"; do
    n=$((i + 1))
    curl -sS -o /dev/null -D "$work/h.$n" -w '%{http_code}' -T "${parts[$i]}" \
      -H "x-amz-checksum-crc32: ${crcs[$n]}" "$base/many-$run.bin?partNumber=$n&uploadId=$upload_id" \
      >"$work/code.$n" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  t1=$(now_ns)
  xml="<CompleteMultipartUpload>"
  for n in $(seq "$streams"); do
    [[ $(cat "$work/code.$n") == 200 ]] || { echo "sink_ceiling: part $n answered $(cat "$work/code.$n")" >&2; exit 1; }
    etag=$(sed -n 's/^[Ee][Tt][Aa][Gg]: *\(.*\)\r$/\1/p' "$work/h.$n")
    xml+="<Part><PartNumber>$n</PartNumber><ETag>$etag</ETag></Part>"
  done
  xml+="</CompleteMultipartUpload>"
  answer=$(curl -sS -X POST --data-binary "$xml" -H "x-amz-checksum-crc32: $whole_crc" \
    -H "x-amz-checksum-type: FULL_OBJECT" "$base/many-$run.bin?uploadId=$upload_id")
  [[ $answer == *"<ChecksumCRC32>$whole_crc</ChecksumCRC32>"* && $answer == *"<Size>$bytes</Size>"* ]] ||
    { echo "sink_ceiling: the completion did not answer the whole file's CRC and size: $answer" >&2; exit 1; }
  rate=$(mb_per_s "$bytes" $((t1 - t0)))
  echo "$streams streams, run $run: $rate MB/s (completion CRC $whole_crc matches the file's)"
  if ((rate > best_many)); then best_many=$rate; fi
done

echo "sink stats: $(curl -sS "http://127.0.0.1:$port/__stats")"
ratio=$(awk -v a="$best_many" -v b="$best_one" 'BEGIN { printf "%.2f", a / b }')
echo "best: one stream $best_one MB/s, $streams streams $best_many MB/s, ratio ${ratio}x"
