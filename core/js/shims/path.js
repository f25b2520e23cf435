import { path } from 'fw:node';

export default path;
export const { join, resolve, dirname, basename, extname, sep, normalize, isAbsolute, relative } = path;
