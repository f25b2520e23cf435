import { EventEmitter } from 'fw:node';

export default EventEmitter;
export { EventEmitter };
