// What /proc tells of a process, for the bench's figures.
import fs from 'node:fs';

export const ticks = 100; // clock ticks per second in /proc/<pid>/stat

// The clock ticks a process (all its threads) has used so far, user and system.
export function cpuTicks(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

// Its resident and proportional memory, in MB.
export function processMemory(pid) {
  const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)[1]) / 1024;
  return { rss: field('Rss'), pss: field('Pss') };
}
