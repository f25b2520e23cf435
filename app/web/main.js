// The main window's entry: each page binds its controls in a fixed order, and the
// first poll starts once the document is complete.
import { bindShell, bindLivePage, startPage } from './app.js';
import { bindChooser, loadHot } from './chooser.js';
import { bindCustom } from './custom.js';
import { bindPreview, bindQuickTests, bindControl } from './control.js';
import { bindRepair, bindHelp } from './repair.js';
import { buildAssist } from './assist.js';
import { exposePage } from './page_api.js';

exposePage();
bindShell();
bindLivePage();
bindChooser();
bindCustom();
bindPreview();
bindQuickTests();
bindControl();
bindRepair();
bindHelp();
buildAssist();
document.addEventListener('DOMContentLoaded', startPage);
document.addEventListener('DOMContentLoaded', loadHot);
