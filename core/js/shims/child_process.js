import { child_process } from 'fw:node';

export default child_process;
export const { exec, execFile, spawn } = child_process;
