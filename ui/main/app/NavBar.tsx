import { Grid3x3, Library, WandSparkles } from "lucide-react";
import { useStore } from "./store";
import { UserMenu } from "../account/UserMenu";

type View = "mytools" | "generate" | "library";

const TABS: { id: View; label: string; Icon: typeof Grid3x3 }[] = [
  { id: "mytools", label: "My Tools", Icon: Grid3x3 },
  { id: "generate", label: "Generate", Icon: WandSparkles },
  { id: "library", label: "Library", Icon: Library },
];

export function NavBar() {
  const currentView = useStore((s) => s.currentView);
  const setCurrentView = useStore((s) => s.setCurrentView);
  return (
    <nav className="navbar relative shadow-[0_1px_3px_rgba(0,0,0,0.05)] z-20 bg-base-100 px-4">
      <div className="flex-1">
        <span className="text-xl font-bold text-primary">Corvanta</span>
      </div>
      <div role="tablist" className="tabs tabs-box">
        {TABS.map(({ id, label, Icon }) => (
          <button
            key={id}
            role="tab"
            aria-label={label}
            aria-selected={currentView === id}
            className={"tab gap-2" + (currentView === id ? " tab-active bg-primary text-primary-content" : " text-base-content")}
            onClick={() => setCurrentView(id)}
          >
            <Icon size={16} />
            <span className="hidden sm:inline">{label}</span>
          </button>
        ))}
      </div>
      <div className="flex flex-1 justify-end">
        <UserMenu />
      </div>
    </nav>
  );
}
