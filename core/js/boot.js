// The first module of every line: the node emulation, then the host layer.
import 'fw:node';
import 'fw:host';
