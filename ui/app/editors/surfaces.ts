// The editor surfaces, loaded together once a file needs one.
import "./editors.css";

export { CanvasBoard } from "./canvas-view";
export { TableView } from "./table-view";
export { WorkbookView } from "./workbook-view";
