// "Tắt hết Fernwick" while a game window is previewed (desktop_exit_kit.mjs).
import { previewedEndSuite } from './desktop_exit_kit.mjs';

previewedEndSuite('Tắt hết Fernwick');
