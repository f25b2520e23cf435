/*
 * Holds the shell script that puts a new package over the installation, writes it to the work
 * folder and starts it with its values as arguments. write_update_script comes first, because
 * launch_update_script needs the path it returns. From then on the script works alone and reports
 * through its log and the flag it passes to the restarted program. It makes up to five copy
 * attempts, and the work folder carries its state between the steps: the file list, the backup and
 * the pipe for the new program's first messages.
 */
#include "update/update_script.hpp"

#include "base/files.hpp"
#include "platform/spawn_orphan.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

namespace {

// Positional values: 1 package root, 2 installation folder, 3 executable name,
// 4 log file, 5 process id, 6 its start ticks, 7 work folder. Names in the
// package were checked when it was unpacked: none holds a line end.
constexpr std::string_view script = R"SH(#!/bin/sh
src=$1 dst=$2 exe=$3 log=$4 pid=$5 started=$6 work=$7
# Pauses in seconds; tests make them short.
settle=${FW_UPDATE_SETTLE_PAUSE:-2} retry=${FW_UPDATE_RETRY_PAUSE:-3}
stamp() { date '+%Y-%m-%d %H:%M:%S'; }
say() { printf '%s\n' "$*" >> "$log"; }
printf '%s\n' "[$(stamp)] bat dau cap nhat $src -> $dst" > "$log"
case "$dst" in /?*) ;; *) say "thu muc cai dat khong hop le"; exit 1;; esac

# Fields 3 (state) and 22 (start) of /proc/PID/stat, counted after the command
# name, which may hold spaces. An ended program that is not reaped yet is gone,
# but only once its last thread is: until then it holds its files, the instance
# lock among them, and a program started meanwhile would hand itself to it.
stat_of() { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1,20; }
alive() {
  now=$(stat_of "$pid")
  [ -n "$now" ] && [ "${now#* }" = "$started" ] || return 1
  [ "${now#Z }" = "$now" ] && return 0
  set -- "/proc/$pid/task"/*
  [ "$#" -gt 1 ]
}

n=0
while [ "$n" -lt 120 ] && alive; do sleep 0.5; n=$((n + 1)); done

# Whatever of this user still runs from the installation (the core, helpers,
# the program itself after the wait) is stopped. The folder is matched
# literally: pattern characters in its name are escaped.
pattern=$(printf '%s' "$dst" | sed 's/[][*?\\]/\\&/g')
for d in $(find /proc -mindepth 2 -maxdepth 2 -name exe -uid "$(id -u)" -lname "$pattern/*" -printf '%h\n' 2>/dev/null); do
  p=${d#/proc/}
  [ "$p" = "$$" ] || kill -9 "$p" 2>/dev/null
done
sleep "$settle"

backup="$work/backup"
rm -rf "$backup"
mkdir -p "$backup" || say "khong tao duoc thu muc sao luu $backup"

# One attempt: every folder and file of the package except folders named data.
copy_once() {
  ( cd "$src" && find . -type d -name data -prune -o -print ) > "$work/files.txt" || return 1
  while IFS= read -r rel; do
    rel=${rel#./}
    [ "$rel" = "." ] && continue
    if [ -d "$src/$rel" ]; then
      [ -d "$dst/$rel" ] || mkdir -p "$dst/$rel" || { say "loi tao $rel"; return 1; }
      continue
    fi
    if [ -e "$dst/$rel" ] && [ ! -e "$backup/$rel" ]; then
      mkdir -p "$backup/$(dirname "$rel")" && cp -p "$dst/$rel" "$backup/$rel" || { say "loi sao luu $rel"; return 1; }
    fi
    cp -p "$src/$rel" "$dst/$rel.fwnew" && mv -f "$dst/$rel.fwnew" "$dst/$rel" || { rm -f "$dst/$rel.fwnew"; say "loi chep $rel"; return 1; }
  done < "$work/files.txt"
  return 0
}

restore_backup() {
  ( cd "$backup" && find . -type f ) | while IFS= read -r rel; do
    rel=${rel#./}
    cp -p "$backup/$rel" "$dst/$rel.fwold" && mv -f "$dst/$rel.fwold" "$dst/$rel" || say "loi tra lai $rel"
  done
}

ok=false
code=1
attempt=1
while [ "$attempt" -le 5 ]; do
  if copy_once; then ok=true; code=0; break; fi
  say "lan chep $attempt loi"
  attempt=$((attempt + 1))
  [ "$attempt" -le 5 ] && sleep "$retry"
done
if [ "$ok" = false ]; then
  restore_backup
  say "da tra lai cac file cu"
fi
say "[$(stamp)] xong ok=$ok code=$code"

if [ "$ok" = true ] && [ -d "$src/games" ] && [ -d "$dst/games" ]; then
  aside="$dst/data/old-games/$(date '+%Y%m%d-%H%M%S')"
  for game in "$dst"/games/*; do
    [ -d "$game" ] || continue
    name=${game##*/}
    [ -e "$src/games/$name" ] && continue
    mkdir -p "$aside" && mv "$game" "$aside/$name" && say "cat game cu $name vao $aside"
  done
fi

if [ "$ok" = true ]; then
  rm -rf "$work/x" "$backup"
  flag=--updated
else
  flag=--update-failed
fi
rm -f "$work/files.txt"
cd "$dst" || { say "[$(stamp)] khong mo lai duoc app: khong vao duoc $dst"; exit 1; }
[ -f "$dst/$exe" ] && [ -x "$dst/$exe" ] || { say "[$(stamp)] khong mo lai duoc app: $dst/$exe khong chay duoc"; exit 1; }
say "[$(stamp)] mo lai app $flag"
# What the program says before its own log is open (a display it cannot open, a
# failed start) comes into this log, its first 64 KiB; the rest is drained so the
# program never waits on it. Its end is noted, so a restart that ends at once shows.
said="$work/restart.err"
rm -f "$said"
if mkfifo -m 600 "$said" 2>/dev/null; then
  { rm -f "$said"; head -c 65536; cat > /dev/null; printf '%s\n' "[$(stamp)] app mo lai da dong"; } < "$said" >> "$log" 2>/dev/null &
  exec "$dst/$exe" "$flag" < /dev/null > /dev/null 2> "$said"
fi
exec "$dst/$exe" "$flag" < /dev/null > /dev/null 2>> "$log"
)SH";

}

// The text is fixed and has no values written into it: paths arrive as $1 to $7 and are quoted
// there, so a folder name with spaces needs no escaping here. The view points at static storage
// and stays valid as long as the program runs.
std::string_view update_script_text()
{
    // Two rules of the copy step matter when the text changes. A file is backed up only while the
    // backup has none of that name, so a second attempt does not save an already replaced file
    // over the old one. Each file is copied as .fwnew and then renamed, so a copy that breaks off
    // does not sit under the real name.
    return script;
}

std::vector<std::string> update_script_arguments(const UpdateScriptValues& values)
{
    // Swapping the first two would copy the old installation over the new package. The start ticks
    // are compared as text with field 22 of /proc/PID/stat, read as field 20 once the id and the
    // name are cut off (22 - 2 = 20), so they must stay plain decimal.
    return {
        values.package_root.string(),
        values.installation.string(),
        values.exe_name,
        values.log.string(),
        std::to_string(values.pid),
        std::to_string(values.start_ticks),
        values.work_dir.string(),
    };
}

std::expected<fs::path, std::string> write_update_script(const fs::path& work_dir)
{
    fs::path path = work_dir / "update.sh";
    auto written = write_file_atomic(path, update_script_text());
    if (!written)
        return std::unexpected(written.error());
    // Starting the script does not need the execute bit, as /bin/sh gets it as an argument; 0700
    // keeps other users from reading or changing it.
    if (::chmod(path.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("chmod {}: {}", path.string(), std::strerror(errno)));
    return path;
}

// Success means only that the script was started. It waits at most 120 times 0.5 s, so 60 s plus
// the time of the checks, for `pid` to be gone and then kills what this user still runs from the
// installation. `installation` must be an absolute path other than "/", or the script logs that
// and exits before it stops or copies anything.
std::expected<void, std::string> launch_update_script(const fs::path& script_path, const UpdateScriptValues& values)
{
    // The script path becomes $0 in the shell, so the values added next start at $1.
    std::vector<std::string> argv { "/bin/sh", script_path.string() };
    for (auto& value : update_script_arguments(values))
        argv.push_back(std::move(value));
    return spawn_orphan(argv, values.installation);
}
