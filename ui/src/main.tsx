// The areas register first, which keeps their style sheets ahead of the pages' in app.css.
import "./areas/index";
import { render } from "preact";
import { App } from "./app/App";
import { startNative } from "./native/index";
import "./styles/theme.css";
import "./styles/frame.css";
import "./styles/workspace.css";

startNative();
const root = document.getElementById("root");
if (root) render(<App />, root);
