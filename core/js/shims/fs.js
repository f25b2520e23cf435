import { fs } from 'fw:node';

export default fs;
export const {
  existsSync, readFileSync, writeFileSync, appendFileSync, readdirSync, statSync, lstatSync,
  mkdirSync, rmSync, unlinkSync, renameSync, copyFileSync, promises,
} = fs;
