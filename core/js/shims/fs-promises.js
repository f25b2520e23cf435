import { fs } from 'fw:node';

export default fs.promises;
export const { writeFile, readFile, rm, unlink } = fs.promises;
