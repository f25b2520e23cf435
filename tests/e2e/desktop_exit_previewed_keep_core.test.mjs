// "Đóng app, lõi chạy ngầm" while a game window is previewed (desktop_exit_kit.mjs).
import { previewedEndSuite } from './desktop_exit_kit.mjs';

previewedEndSuite('Đóng app, lõi chạy ngầm');
