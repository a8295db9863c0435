import { invoke } from "./ipc";
import { APP_VERSION } from "./version";
import "./style.css";

// Shows the product name and proves the bridge with one own command.
export function renderPlaceholder(title: string): HTMLElement {
  const root = document.getElementById("root")!;
  const card = document.createElement("div");
  card.className = "card";
  const logo = document.createElement("img");
  logo.src = "/corvanta-logo.svg";
  logo.alt = "";
  const h1 = document.createElement("h1");
  h1.textContent = title;
  const version = document.createElement("div");
  version.className = "status";
  version.textContent = "Version " + APP_VERSION;
  const status = document.createElement("div");
  status.className = "status";
  status.id = "core-status";
  status.textContent = "Connecting to the core...";
  card.append(logo, h1, version, status);
  root.replaceChildren(card);

  invoke<string>("get_api_base_url")
    .then((url) => {
      status.textContent = "Service: " + url;
      status.dataset.state = "ok";
    })
    .catch((e) => {
      status.textContent = "Core unavailable: " + String(e);
      status.dataset.state = "error";
    });
  return card;
}
