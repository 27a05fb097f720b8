#!/usr/bin/env bash
# Checks the lock-free channel's protocol model (src/channel/segment_channel.pml)
# with SPIN: each configuration of the model must pass an exhaustive search
# (no assertion violated, no process left unable to finish, the whole state
# space stored), and each planted fault must be caught by the property it
# breaks.  One line a run.  Needs spin and a C compiler; the test command runs
# it inside the build root (py314.sh).  Usage: tools/model_check.sh [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
model=$PWD/src/channel/segment_channel.pml
work=${QUORVEL_BUILD:-build}/model
parallel=${1:-2}

# name | search | spin defines | pass, or the property whose violation must
# stop the search.  A safety search checks the assertions and that no state
# leaves a process unable to move on; a cycles search, that no run loops for
# ever (every state graph here is finite, so with both every process
# finishes).  Blocks of C = 2 cells and a first one of FC = C unless set;
# CAP 0 is unbounded; receiver 1 claims runs of up to RUN cells
# (receive_into); CLOSE_LAST holds close() back until every send has its
# answer; TAKE n stops each receiver after n takes, so values are left for
# the destructor's walk; SENDERS_HELD (RECEIVERS_HELD) lets a send (a
# receive) find its side's lock held and park.
runs=(
  "two senders, two receivers, runs, the senders' lock held|safety|-DNS=2 -DNK=1 -DNR=2 -DRUN=2 -DSENDERS_HELD=1|pass"
  "one sender of 3, two receivers, first block of 1|safety|-DFC=1 -DNS=1 -DNK=3 -DNR=2|pass"
  "two senders of 2, first block of 1|safety|-DFC=1 -DNS=2 -DNK=2 -DNR=1|pass"
  "blocks of 1, the spare reused|safety|-DFC=1 -DC=1 -DNS=1 -DNK=4 -DNR=1|pass"
  "growing blocks of 1, 2, then 4|safety|-DFC=1 -DC=4 -DNS=2 -DNK=2 -DNR=1|pass"
  "growing blocks of 1, 2, then 4, runs|safety|-DFC=1 -DC=4 -DNS=1 -DNK=4 -DNR=2 -DRUN=2|pass"
  "capacity 1|safety|-DNS=2 -DNK=2 -DNR=1 -DCAP=1|pass"
  "capacity 1, size reads, the senders' lock held|safety|-DNS=2 -DNK=1 -DNR=1 -DCAP=1 -DSIZE_READ=1 -DSENDERS_HELD=1|pass"
  "capacity 2, close after the sends|safety|-DNS=2 -DNK=2 -DNR=1 -DCAP=2 -DCLOSE_LAST=1|pass"
  "capacity 1, close after the sends, both locks held|cycles|-DNS=2 -DNK=2 -DNR=1 -DCAP=1 -DCLOSE_LAST=1 -DSENDERS_HELD=1 -DRECEIVERS_HELD=1|pass"
  "blocks of 4 then 8, values left across two markers|safety|-DFC=4 -DC=8 -DNS=1 -DNK=13 -DNR=1 -DTAKE=2|pass"
  "two senders of 6, blocks of 4 then 8, all left to the destructor|safety|-DFC=4 -DC=8 -DNS=2 -DNK=6 -DNR=0 -DCLOSE_LAST=1|pass"
  "two senders, values left across markers|safety|-DFC=1 -DC=2 -DNS=2 -DNK=2 -DNR=1 -DTAKE=1 -DCLOSE_LAST=1|pass"
  "the receivers' lock held, runs|safety|-DNS=1 -DNK=2 -DNR=2 -DRUN=2 -DRECEIVERS_HELD=1|pass"
  "fault: send ignores closed|safety|-DNS=2 -DNK=1 -DNR=1 -DFAULT_SEND_IGNORES_CLOSED|accepted after close() returned"
  "fault: receiver gives up on an unwritten cell|safety|-DNS=2 -DNK=1 -DNR=1 -DFAULT_RECV_GIVES_UP|accepted item lost"
  "fault: block freed as the head passes it|safety|-DNS=2 -DNK=1 -DNR=2 -DFAULT_FREE_ON_HANDOVER|cell read from a freed or wrong block"
  "fault: capacity off by one|safety|-DNS=2 -DNK=2 -DNR=1 -DCAP=2 -DFAULT_CAPACITY_OFF_BY_ONE|size above capacity 2"
  "fault: empty only at head == tail|safety|-DNS=2 -DNK=1 -DNR=2 -DFAULT_RECV_EQUAL_ONLY|claim of a cell no send was accepted at"
  "fault: tail hint ahead of the tail|safety|-DNS=2 -DNK=1 -DNR=1 -DFAULT_TAIL_HINT_AHEAD|claim of a cell no send was accepted at"
  "fault: block loaded before the head|safety|-DNS=1 -DNK=3 -DNR=2 -DFAULT_BLOCK_BEFORE_HEAD|cell read from a freed or wrong block"
  "fault: tail off the marker before tail_block|safety|-DNS=2 -DNK=2 -DNR=1 -DFAULT_TAIL_BEFORE_BLOCK|cell written to a freed or wrong block"
  "fault: head off the marker before head_block|safety|-DNS=1 -DNK=3 -DNR=2 -DFAULT_HEAD_BEFORE_BLOCK|cell read from a freed or wrong block"
  "fault: a run taken back to front|safety|-DNS=2 -DNK=1 -DNR=2 -DRUN=2 -DFAULT_RUN_REVERSED|item out of the order of acceptance"
  "fault: quick length reads the tail first|safety|-DNS=2 -DNK=1 -DNR=1 -DCAP=1 -DSIZE_READ=1 -DFAULT_QUICK_TAIL_FIRST|size_from_above() 0 with an item queued"
  "fault: a block kept for a lost claim, of any size|safety|-DFC=1 -DC=4 -DNS=2 -DNK=3 -DNR=0 -DSENDERS_HELD=1 -DFAULT_SPARE_ANY_SIZE|cell beyond its block"
  "fault: spare not cleared|safety|-DFC=1 -DC=1 -DNS=1 -DNK=4 -DNR=1 -DFAULT_SPARE_NOT_CLEARED|item received twice"
  "fault: tail left on the marker|safety|-DNS=2 -DNK=2 -DNR=1 -DCAP=2 -DCLOSE_LAST=1 -DFAULT_TAIL_LEFT_ON_MARKER|invalid end state"
  "fault: full by the head hint alone|cycles|-DNS=2 -DNK=2 -DNR=1 -DCAP=1 -DCLOSE_LAST=1 -DFAULT_HINT_ONLY|non-progress cycle"
  "fault: short send loads the block before the tail|safety|-DNS=2 -DNK=2 -DNR=1 -DFAULT_SHORT_BLOCK_FIRST|cell written to a freed or wrong block"
  "fault: short send takes a block's last cell|safety|-DNS=2 -DNK=2 -DNR=1 -DFAULT_SHORT_LAST_CELL|invalid end state"
  "fault: short receive takes a block's last cell|safety|-DNS=1 -DNK=3 -DNR=2 -DRECEIVERS_HELD=1 -DFAULT_RECV_SHORT_LAST_CELL|invalid end state"
  "fault: destructor walk steps onto the skipped indices|safety|-DFC=1 -DC=2 -DNS=1 -DNK=4 -DNR=0 -DFAULT_WALK_NO_JUMP|cell read from a freed or wrong block"
)

# The assertions of the model as pan prints them.
declare -A assertion=(
  ["accepted after close() returned"]='!(close_returned)'
  ["accepted item lost"]='(received[i]==1)'
  ["item received twice"]='(received[(v-1)]==0)'
  ["item out of the order of acceptance"]='(accepted_at[(v-1)]==at)'
  ["cell read from a freed or wrong block"]='((blk[b].st==1)&&(blk[b].lap==hlap))'
  ["cell written to a freed or wrong block"]='((blk[b].st==1)&&(blk[b].lap==tlap))'
  ["size above capacity 2"]='((n_accepted-n_claimed)<=2)'
  ["claim of a cell no send was accepted at"]='(n_claimed<=n_accepted)'
  ["size_from_above() 0 with an item queued"]='((held==0)||(size>0))'
  ["cell beyond its block"]='(off<blk[b].size)'
  ["block freed twice"]='((blk[b].st==1)||(blk[b].st==3))'
)

# Runs one model in its own directory; writes the report line to $dir/line.
check() {
  local dir=$1 name=$2 mode=$3 defines=$4 expect=$5 log states depth elapsed verdict
  mkdir -p "$dir"
  cd "$dir"
  log=$dir/pan.out
  # shellcheck disable=SC2086  # defines are words
  if ! spin -a $defines "$model" >spin.out 2>&1 || [[ -s spin.out ]]; then
    echo "FAIL  $name: spin -a $defines said: $(tr '\n' ' ' <spin.out)" >line
    return
  fi
  # A fault's search stops early: compiling pan.c costs it more than running.
  local opt=-O1
  [[ $expect == pass ]] || opt=-O0
  if [[ $mode == cycles ]]; then
    cc "$opt" -DNP -DNOFAIR -DMEMLIM=2048 -w -o pan pan.c
    ./pan -l -m100000 -w24 >"$log" 2>&1 || true
  else
    cc "$opt" -DSAFETY -DMEMLIM=2048 -w -o pan pan.c
    ./pan -m100000 -w24 >"$log" 2>&1 || true
  fi
  name="$name ($mode)"
  states=$(awk '/states, stored/ { print $1 }' "$log")
  depth=$(sed -n 's/.*depth reached \([0-9]*\).*/\1/p' "$log")
  elapsed=$(sed -n 's/^pan: elapsed time \([0-9.e+-]*\) seconds/\1/p' "$log")
  local stats="${states:-?} states, depth ${depth:-?}, ${elapsed:-?} s"
  if [[ $expect == pass ]]; then
    # Exhaustive: a full search, no error, no depth or memory bound reached,
    # no warning of any kind.
    if grep -q 'errors: 0' "$log" && grep -q '^Full statespace search' "$log" &&
      ! grep -qiE 'warning|too small|out of memory|MEMLIM|not completed' "$log"; then
      verdict="pass  $name: $stats"
    else
      verdict="FAIL  $name: $stats: $(grep -iE '^pan|error|warning|too small' "$log" | head -3 | tr '\n' ' ')"
    fi
  else
    # pan stops at the first error: "pan:1: assertion violated EXPR (at
    # depth N)", "pan:1: invalid end state (at depth N)" or "pan:1:
    # non-progress cycle (at depth N)".
    local first caught
    first=$(grep -m1 -E '^pan:1: ' "$log" || true)
    caught=$(sed -E 's/^pan:1: (assertion violated)? *//; s/ \(at depth [0-9]+\)$//' <<<"$first")
    if [[ -n $first && $caught == "${assertion[$expect]:-$expect}" ]]; then
      verdict="pass  $name: caught ($expect) at depth ${first##*depth }"
      verdict="${verdict%)}, after ${states:-?} states, ${elapsed:-?} s"
    else
      verdict="FAIL  $name: not caught as $expect: ${first:-no error} ($stats)"
    fi
  fi
  echo "$verdict" >line
}

# Each planted fault ties the model to the code: the switch in the model
# (and its line in the model's list), a run line above that must catch it,
# and the line of lock_free_channel.hpp it guards, marked on a line of its
# own "// model: FAULT_NAME (what breaks)".  A site naming no fault of the
# model, or a fault without its run line or its site, fails here.
header=$PWD/src/channel/lock_free_channel.hpp
faults_in() { grep -oE 'FAULT_[A-Z_]+' | sort -u; }
in_model=$(grep -E '^#(ifn?def|(el)?if) ' "$model" | faults_in)
in_list=$(sed -n '/^ \* Planted faults/,/^ \*\//p' "$model" | grep -E '^ \*   FAULT_' | faults_in)
in_runs=$(printf '%s\n' "${runs[@]}" | grep -oE -- '-DFAULT_[A-Z_]+' | faults_in)
in_code=$(grep -E '^ *// model: FAULT_[A-Z_]+ \(.+\)$' "$header" | faults_in)
ties=0
tie() {  # what | the names that lack it
  local name
  for name in $2; do
    echo "FAIL  $name: $1"
    ties=1
  done
}
tie "a planted fault of the model with no run line in tools/model_check.sh" "$(comm -23 <(echo "$in_model") <(echo "$in_runs"))"
tie "a run line for a fault the model does not plant" "$(comm -13 <(echo "$in_model") <(echo "$in_runs"))"
tie "a planted fault missing from the model's list of faults" "$(comm -3 <(echo "$in_model") <(echo "$in_list") | tr -d '\t')"
tie "a planted fault with no code site (// model: NAME (what breaks)) in lock_free_channel.hpp" "$(comm -23 <(echo "$in_model") <(echo "$in_code"))"
tie "a code site in lock_free_channel.hpp naming a fault the model does not plant" "$(comm -13 <(echo "$in_model") <(echo "$in_code"))"
while IFS= read -r line; do
  echo "FAIL  a code site not of the form '// model: FAULT_NAME (what breaks)' on a line of its own: $line"
  ties=1
done < <(grep -nE 'model: *FAULT' "$header" | grep -vE '^[0-9]+: *// model: FAULT_[A-Z_]+ \(.+\)$' || true)
((ties != 0)) || echo "pass  every planted fault has its run line and its code site ($(wc -w <<<"$in_model") faults)"

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
started=$SECONDS
pids=()
for i in "${!runs[@]}"; do
  IFS='|' read -r name mode defines expect <<<"${runs[$i]}"
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  (check "$work/$i" "$name" "$mode" "$defines" "$expect") &
  pids+=($!)
done
wait "${pids[@]}" || true

status=$ties
for i in "${!runs[@]}"; do
  if [[ -f $work/$i/line ]]; then
    line=$(<"$work/$i/line")
  else
    line="FAIL  ${runs[$i]%%|*}: the run stopped without a verdict"
  fi
  echo "$line"
  [[ $line == pass* ]] || status=1
done
echo "model checks: $((SECONDS - started)) s on $parallel jobs"
exit "$status"
