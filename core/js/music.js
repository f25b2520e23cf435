// The music library module that games import (also reached as ./music-lib.js).
export { Music, parseLinks, AUDIO_EXT } from 'fw:node';
